#include "module/class_factory.h"

#include "control/tarvo_ctrl.h"

HRESULT CTarvoCtrlFactory::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CTarvoCtrlFactory::AddRef() {
    return ++references;
}

ULONG CTarvoCtrlFactory::Release() {
    return --references;
}

HRESULT CTarvoCtrlFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    auto* control = new CTarvoCtrl;
    const HRESULT found = control->QueryInterface(iid, object);
    control->Release();  // the creator's reference; the caller holds the interface's
    return found;
}

HRESULT CTarvoCtrlFactory::LockServer(BOOL lock) {
    if (lock) {
        AfxOleLockApp();
    } else {
        AfxOleUnlockApp();
    }
    return S_OK;
}

CTarvoCtrlFactory& TheTarvoCtrlFactory() {
    static CTarvoCtrlFactory factory;
    return factory;
}
