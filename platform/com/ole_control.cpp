/*
 * Implements the container-facing side of a control by passing each request to a hook of the
 * derived class or to a member object. Names and calls go through the table from
 * GetDispatchTypeInfo, events through eventPoint, and load, save and reset all through the one
 * virtual DoPropExchange, with a CPropExchange choosing the direction. The extent and the modified
 * flag tie these together: a real size change marks the control modified, and a successful load or
 * a clearing save resets the mark.
 */
#include "platform/com/ole_control.h"

#include "platform/com/class_factory.h"

COleControl::COleControl() {
    AfxOleLockApp();
    Create();
}

COleControl::~COleControl() {
    AfxOleUnlockApp();
}

// Both pointers are dereferenced unchecked and the identifiers copied. Until this runs,
// QueryInterface and FindConnectionPoint do not know the control's own interfaces.
void COleControl::InitializeIIDs(const IID* dispatchInterface, const IID* eventInterface) {
    dispatchIid = *dispatchInterface;
    eventPoint.SetInterface(*eventInterface);
}

HRESULT COleControl::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // Each interface is a separate base with its own address, so the cast decides which function
    // table the caller gets. IUnknown always yields the IDispatch base, because COM compares
    // IUnknown pointers to tell whether two references mean the same object.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == dispatchIid) {
        *object = static_cast<IDispatch*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
        *object = static_cast<IConnectionPointContainer*>(this);
    } else if (iid == IID_IOleWindow) {
        *object = static_cast<IOleWindow*>(this);
    } else if (iid == IID_IOleObject) {
        *object = static_cast<IOleObject*>(this);
    } else if (iid == IID_IPersist || iid == IID_IPersistPropertyBag) {
        *object = static_cast<IPersistPropertyBag*>(this);
    } else if (iid == IID_ISpecifyPropertyPages) {
        *object = static_cast<ISpecifyPropertyPages*>(this);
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
    // The count is kept in a local because refs is gone once the object deletes itself.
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
    // An unknown name still writes DISPID_UNKNOWN, so the caller never reads a stale number.
    const MemberInfo* member = GetDispatchTypeInfo().FindByName(name);
    *dispid = member != nullptr ? member->dispid : DISPID_UNKNOWN;
    return member != nullptr ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT COleControl::Invoke(DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                            UINT* argError) {
    // The table's thunks must be built with COleControl as their Base, since that is the type of
    // the pointer passed here.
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
    // The caller receives its own reference and must release it.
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

// OLEOBJ_S_INVALIDVERB is a success code, so SUCCEEDED does not tell an unsupported verb from a
// performed one; a caller must compare the value.
HRESULT COleControl::DoVerb(LONG verb) {
    if (verb == OLEIVERB_PROPERTIES) {
        OnProperties();
        return S_OK;
    }
    return verb == OLEIVERB_PRIMARY ? S_OK : OLEOBJ_S_INVALIDVERB;
}

HRESULT COleControl::GetUserType(DWORD, std::string* name) {
    if (name == nullptr) {
        return E_POINTER;
    }
    *name = GetUserTypeName();
    return S_OK;
}

HRESULT COleControl::SetExtent(DWORD aspect, const SIZEL* size) {
    if (size == nullptr) {
        return E_POINTER;
    }
    if (aspect != DVASPECT_CONTENT || size->cx < 0 || size->cy < 0) {
        return E_INVALIDARG;
    }
    // Setting the size already held leaves the modified flag alone, so a container repeating its
    // layout does not cause a needless save. Zero is accepted, negative sizes are not.
    if (size->cx != extent.cx || size->cy != extent.cy) {
        extent = *size;
        SetModifiedFlag(TRUE);
    }
    return S_OK;
}

HRESULT COleControl::GetExtent(DWORD aspect, SIZEL* size) {
    if (size == nullptr) {
        return E_POINTER;
    }
    if (aspect != DVASPECT_CONTENT) {
        return E_INVALIDARG;
    }
    *size = extent;
    return S_OK;
}

HRESULT COleControl::GetMiscStatus(DWORD, DWORD* status) {
    if (status == nullptr) {
        return E_POINTER;
    }
    *status = GetControlMiscStatus();
    return S_OK;
}

HRESULT COleControl::GetClassID(CLSID* clsid) {
    if (clsid == nullptr) {
        return E_POINTER;
    }
    return E_NOTIMPL;
}

HRESULT COleControl::InitNew() {
    OnResetState();
    return S_OK;
}

HRESULT COleControl::Load(IPropertyBag* bag) {
    if (bag == nullptr) {
        return E_POINTER;
    }
    CPropExchange exchange(bag, TRUE);
    DoPropExchange(&exchange);
    // Checked once at the end because exchange functions may drop individual results, as
    // ExchangeExtent does; the exchange object remembers a failure.
    if (!exchange.Succeeded()) {
        return E_FAIL;
    }
    SetModifiedFlag(FALSE);
    return S_OK;
}

HRESULT COleControl::Save(IPropertyBag* bag, BOOL clearDirty, BOOL) {
    if (bag == nullptr) {
        return E_POINTER;
    }
    CPropExchange exchange(bag, FALSE);
    DoPropExchange(&exchange);
    if (!exchange.Succeeded()) {
        return E_FAIL;
    }
    // With clearDirty FALSE, as when saving a copy, the control still counts as modified.
    if (clearDirty) {
        SetModifiedFlag(FALSE);
    }
    return S_OK;
}

HRESULT COleControl::GetPages(CAUUID* pages) {
    if (pages == nullptr) {
        return E_POINTER;
    }
    ULONG count = 0;
    const CLSID* ids = GetPropPageIDs(count);
    // Replaces what the caller's list held. The base class's null pointer with count 0 gives an
    // empty list.
    pages->elems.assign(ids, ids + count);
    return S_OK;
}

void COleControl::DoPropExchange(CPropExchange* pPX) {
    ExchangeExtent(pPX);
}

BOOL COleControl::ExchangeVersion(CPropExchange* pPX, DWORD versionDefault, BOOL convert) {
    return pPX->ExchangeVersion(versionDefault, convert);
}

// Works on a copy so that a loaded size is taken whole or not at all: a stored -1 by 500 leaves
// the current extent in place. When saving, the copy only supplies the values to write.
void COleControl::ExchangeExtent(CPropExchange* pPX) {
    SIZEL exchanged = extent;
    PX_Long(pPX, "_ExtentX", exchanged.cx, kInitialExtent.cx);
    PX_Long(pPX, "_ExtentY", exchanged.cy, kInitialExtent.cy);
    if (pPX->IsLoading() && exchanged.cx >= 0 && exchanged.cy >= 0) {
        extent = exchanged;
    }
}

void COleControl::OnResetState() {
    // Loading without a bag makes each exchanged value take its default, so a property added to
    // DoPropExchange is reset with no further code.
    CPropExchange reset(nullptr, TRUE);
    DoPropExchange(&reset);
}

const CLSID* COleControl::GetPropPageIDs(ULONG& count) {
    count = 0;
    return nullptr;
}

void COleControl::OnProperties() {
    ULONG count = 0;
    const CLSID* pages = GetPropPageIDs(count);
    // The control has several IUnknown bases and a direct conversion would be ambiguous; going
    // through IDispatch picks the same identity as QueryInterface.
    IUnknown* self = static_cast<IDispatch*>(this);
    OleCreatePropertyFrame(GetUserTypeName().c_str(), 1, &self, count, pages);
}

std::string COleControl::GetUserTypeName() {
    return std::string();
}

DWORD COleControl::GetControlMiscStatus() {
    return 0;
}
