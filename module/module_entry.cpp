// The module's entry points: making its classes creatable in this process, its class
// objects, and whether it may be unloaded.

#include <mutex>

#include "module/class_factory.h"
#include "tarvo/tarvo.h"

HRESULT TarvoRegisterClassObjects() {
    static std::once_flag once;
    static HRESULT registered = E_UNEXPECTED;
    std::call_once(once, [] {
        DWORD cookie = 0;
        registered = CoRegisterClassObject(CLSID_TarvoCtrl, &TheTarvoCtrlFactory(),
                                           CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        if (SUCCEEDED(registered)) {
            registered = CoRegisterProgID(kTarvoProgId, CLSID_TarvoCtrl);
        }
    });
    return registered;
}

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!(clsid == CLSID_TarvoCtrl)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return TheTarvoCtrlFactory().QueryInterface(iid, object);
}

HRESULT DllCanUnloadNow() {
    return AfxOleCanExitApp() ? S_OK : S_FALSE;
}
