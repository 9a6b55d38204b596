/*
 * Creates the module's objects through two static factories, one per class. FindTarvoClassFactory
 * picks a factory by class identifier; its CreateInstance then runs the stored creator and asks
 * the new object for the interface wanted. References to a factory are counted but do not decide
 * its lifetime, while LockServer moves the module-wide lock count instead.
 */
#include "module/class_factory.h"

#include "control/tarvo_ctrl.h"
#include "module/property_page.h"

HRESULT CTarvoClassFactory::QueryInterface(REFIID iid, void** object) {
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

ULONG CTarvoClassFactory::AddRef() {
    return ++references;
}

ULONG CTarvoClassFactory::Release() {
    // Reaching zero frees nothing, because each factory is a function-local static and not a heap
    // object.
    return --references;
}

HRESULT CTarvoClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    IUnknown* created = create();
    // On success the object holds two references and the Release below leaves the caller's one; on
    // failure that same Release drops the last.
    const HRESULT found = created->QueryInterface(iid, object);
    created->Release();  // the creator's reference; the caller holds the interface's
    return found;
}

HRESULT CTarvoClassFactory::LockServer(BOOL lock) {
    if (lock) {
        AfxOleLockApp();
    } else {
        AfxOleUnlockApp();
    }
    return S_OK;
}

CTarvoClassFactory& TheTarvoCtrlFactory() {
    static CTarvoClassFactory factory(CLSID_TarvoCtrl, []() -> IUnknown* {
        return static_cast<IDispatch*>(static_cast<COleControl*>(new CTarvoCtrl));
    });
    return factory;
}

CTarvoClassFactory& TheTarvoPropPageFactory() {
    static CTarvoClassFactory factory(CLSID_TarvoPropPage, []() -> IUnknown* {
        return static_cast<IPropertyPage*>(new CTarvoPropPage);
    });
    return factory;
}

CTarvoClassFactory* FindTarvoClassFactory(REFCLSID clsid) {
    for (CTarvoClassFactory* factory : {&TheTarvoCtrlFactory(), &TheTarvoPropPageFactory()}) {
        if (factory->ClassId() == clsid) {
            return factory;
        }
    }
    return nullptr;
}
