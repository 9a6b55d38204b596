// Self-registration: what DllRegisterServer records in the registry for the module (its
// type library, its two classes, the two component categories that the control
// implements) and what DllUnregisterServer removes. Each step runs only when the one
// before it succeeded.

#include <string>

#include "module/class_factory.h"
#include "module/component_category.h"
#include "module/module_entry.h"
#include "module/property_page.h"
#include "platform/com/class_registration.h"
#include "platform/com/server_module.h"
#include "platform/com/type_library_registration.h"
#include "resources/images.h"
#include "resources/string_table.h"
#include "resources/type_library.h"
#include "tarvo/hqm_audio.h"

namespace {

constexpr const char* kSafeForInitializing = "Controls safely initializable from persistent data!";
constexpr const char* kSafeForScripting = "Controls safely scriptable!";

// Built on the first call and shared afterwards. It pairs the identifiers of the method and event
// interfaces with their names, so both are described along with the library itself.
const TypeLibDescription& TarvoTypeLibrary() {
    static const TypeLibDescription library{
        LIBID_HQMAUDIOLib,
        kTypeLibraryName,
        kTypeLibraryMajorVersion,
        kTypeLibraryMinorVersion,
        kTypeLibraryLocale,
        kTypeLibraryHelpString,
        kTypeLibraryHelpFile,
        {{IID__DHQMAudio, kDispatchInterfaceName}, {IID__DHQMAudioEvents, kEventInterfaceName}}};
    return library;
}

// The file this code was loaded from: the shared module, or the program that links it.
std::string ThisModulePath() {
    // The address of a function compiled into this module identifies the file, so a host program's
    // own path is not taken for that of a shared module it loaded.
    return GetModuleFileName(reinterpret_cast<const void*>(&DllRegisterServer));
}

// Registers (or unregisters) every class of the module; FALSE at the first failure.
BOOL UpdateRegistryAll(BOOL registering, const std::string& modulePath) {
    // Removal goes by class identifier and ProgID alone and ignores modulePath, which is why
    // DllUnregisterServer can pass an empty string.
    if (!registering) {
        return AfxOleUnregisterClass(CLSID_TarvoCtrl, kTarvoProgId) &&
                       AfxOleUnregisterClass(CLSID_TarvoPropPage, kTarvoPropPageProgId)
                   ? TRUE
                   : FALSE;
    }
    // The && stops at the control if it fails, leaving the property page untouched. Both classes
    // register as apartment-threaded, in keeping with a control whose window belongs to the thread
    // that created it.
    return AfxOleRegisterControlClass(
               modulePath.c_str(), CLSID_TarvoCtrl, kTarvoProgId, LoadResourceString(IDS_TARVO),
               IDB_TARVO, afxRegApartmentThreading, kControlMiscStatus, LIBID_HQMAUDIOLib,
               kTypeLibraryMajorVersion, kTypeLibraryMinorVersion) &&
                   AfxOleRegisterPropertyPageClass(
                       modulePath.c_str(), CLSID_TarvoPropPage, kTarvoPropPageProgId,
                       LoadResourceString(IDS_TARVO_PPG), afxRegApartmentThreading)
               ? TRUE
               : FALSE;
}

}  // namespace

HRESULT DllRegisterServer() {
    const std::string modulePath = ThisModulePath();
    // An empty path fails before anything is written, since the entries would have no file to
    // point to.
    if (modulePath.empty() || !AfxOleRegisterTypeLib(TarvoTypeLibrary(), modulePath.c_str())) {
        return SELFREG_E_TYPELIB;
    }
    // Earlier steps are not rolled back: if the property page fails here, the type library and the
    // control class stay recorded and the caller gets SELFREG_E_CLASS.
    if (!UpdateRegistryAll(TRUE, modulePath)) {
        return SELFREG_E_CLASS;
    }
    // Each category is created before the control is marked as implementing it, so the mark refers
    // to a category that is already described.
    HRESULT result = CreateComponentCategory(CATID_SafeForInitializing, kSafeForInitializing);
    if (SUCCEEDED(result)) {
        result = RegisterCLSIDInCategory(CLSID_TarvoCtrl, CATID_SafeForInitializing);
    }
    if (SUCCEEDED(result)) {
        result = CreateComponentCategory(CATID_SafeForScripting, kSafeForScripting);
    }
    if (SUCCEEDED(result)) {
        result = RegisterCLSIDInCategory(CLSID_TarvoCtrl, CATID_SafeForScripting);
    }
    // Any success code becomes plain S_OK; a failure passes through as the manager gave it.
    return FAILED(result) ? result : S_OK;
}

HRESULT DllUnregisterServer() {
    if (!AfxOleUnregisterTypeLib(LIBID_HQMAUDIOLib, kTypeLibraryMajorVersion,
                                 kTypeLibraryMinorVersion, LOCALE_NEUTRAL)) {
        return SELFREG_E_TYPELIB;
    }
    if (!UpdateRegistryAll(FALSE, std::string())) {
        return SELFREG_E_CLASS;
    }
    // Only the control's membership is withdrawn. The categories themselves are not specific to
    // this module, and other controls may still be listed under them.
    HRESULT result = UnRegisterCLSIDInCategory(CLSID_TarvoCtrl, CATID_SafeForInitializing);
    if (SUCCEEDED(result)) {
        result = UnRegisterCLSIDInCategory(CLSID_TarvoCtrl, CATID_SafeForScripting);
    }
    return FAILED(result) ? result : S_OK;
}
