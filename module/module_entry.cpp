// The module's class objects: making its classes creatable in this process, its class
// object entry point, and whether it may be unloaded.

#include "module/module_entry.h"

#include <mutex>

#include "module/class_factory.h"
#include "module/property_page.h"
#include "tarvo/hqm_audio.h"

// The first caller does the work and concurrent callers wait in call_once for it. The result is
// static, so later calls return the first outcome, a failure included, without trying again.
HRESULT TarvoRegisterClassObjects() {
    static std::once_flag once;
    static HRESULT registered = E_UNEXPECTED;
    std::call_once(once, [] {
        const struct {
            CTarvoClassFactory& factory;
            const char* progId;
        } classes[] = {{TheTarvoCtrlFactory(), kTarvoProgId},
                       {TheTarvoPropPageFactory(), kTarvoPropPageProgId}};
        registered = S_OK;
        for (const auto& entry : classes) {
            DWORD cookie = 0;
            // After one failure the remaining steps of both entries are skipped, while what was
            // registered before it stays. The class object comes before its ProgID, so a ProgID is
            // recorded only for a class that can already be created.
            if (SUCCEEDED(registered)) {
                registered =
                    CoRegisterClassObject(entry.factory.ClassId(), &entry.factory,
                                          CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
            }
            if (SUCCEEDED(registered)) {
                registered = CoRegisterProgID(entry.progId, entry.factory.ClassId());
            }
        }
    });
    return registered;
}

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    CTarvoClassFactory* factory = FindTarvoClassFactory(clsid);
    if (factory == nullptr) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    // The reference added here is the caller's; an interface other than IUnknown or IClassFactory
    // gives E_NOINTERFACE and a null object.
    return factory->QueryInterface(iid, object);
}

HRESULT DllCanUnloadNow() {
    return AfxOleCanExitApp() ? S_OK : S_FALSE;
}
