#include "platform/com/ole_control.h"

#include "platform/com/class_factory.h"

COleControl::COleControl() {
    AfxOleLockApp();
    Create();
}

COleControl::~COleControl() {
    AfxOleUnlockApp();
}

void COleControl::InitializeIIDs(const IID* dispatchInterface, const IID* eventInterface) {
    dispatchIid = *dispatchInterface;
    eventPoint.SetInterface(*eventInterface);
}

HRESULT COleControl::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == dispatchIid) {
        *object = static_cast<IDispatch*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
        *object = static_cast<IConnectionPointContainer*>(this);
    } else if (iid == IID_IOleWindow) {
        *object = static_cast<IOleWindow*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG COleControl::AddRef() {
    return refs.AddRef();
}

ULONG COleControl::Release() {
    const ULONG left = refs.Release();
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT COleControl::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) {
        return E_POINTER;
    }
    *count = 1;
    return S_OK;
}

HRESULT COleControl::GetTypeInfo(UINT index, const CTypeInfo** info) {
    if (info == nullptr) {
        return E_POINTER;
    }
    *info = nullptr;
    if (index != 0) {
        return DISP_E_BADINDEX;
    }
    *info = &GetDispatchTypeInfo();
    return S_OK;
}

HRESULT COleControl::GetIDsOfNames(const char* name, DISPID* dispid) {
    if (dispid == nullptr) {
        return E_POINTER;
    }
    const MemberInfo* member = GetDispatchTypeInfo().FindByName(name);
    *dispid = member != nullptr ? member->dispid : DISPID_UNKNOWN;
    return member != nullptr ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT COleControl::Invoke(DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                            UINT* argError) {
    return InvokeFromTypeInfo(GetDispatchTypeInfo(), this, dispid, flags, params, result, argError);
}

HRESULT COleControl::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    if (point == nullptr) {
        return E_POINTER;
    }
    *point = nullptr;
    IID events{};
    eventPoint.GetConnectionInterface(&events);
    if (!(iid == events)) {
        return CONNECT_E_NOCONNECTION;
    }
    eventPoint.AddRef();
    *point = &eventPoint;
    return S_OK;
}

HRESULT COleControl::GetWindow(HWND* window) {
    if (window == nullptr) {
        return E_POINTER;
    }
    *window = GetSafeHwnd();
    return *window != nullptr ? S_OK : E_FAIL;
}

void COleControl::FireEvent(DISPID dispid, const DISPPARAMS& params) {
    eventPoint.FireEvent(dispid, params);
}
