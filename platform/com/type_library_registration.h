#pragma once
// Type libraries in the registry: what a module's type library says of itself (identifier,
// name, version, locale, help) and the interfaces it describes, recorded under the module
// that holds it. Safe on any thread (see registry.h).

#include <string>
#include <vector>

#include "platform/com/unknown.h"

using LCID = DWORD;
inline constexpr LCID LOCALE_NEUTRAL = 0;

inline constexpr HRESULT TYPE_E_REGISTRYACCESS = static_cast<HRESULT>(0x8002801Cu);

struct TypeLibInterface {
    IID iid;
    const char* name;
};

struct TypeLibDescription {
    GUID libid;
    const char* name;
    WORD majorVersion;
    WORD minorVersion;
    LCID lcid;
    const char* helpString;
    const char* helpFile;
    std::vector<TypeLibInterface> interfaces;
};

// Records the library's version and locale as served by the file at `path`, with its help
// files in `helpDirectory`, and every interface it describes. Registering again replaces
// those entries and keeps the library's other versions and locales.
HRESULT RegisterTypeLib(const TypeLibDescription& library, const char* path,
                        const char* helpDirectory);

// Removes the registration of one version of a library in locale `lcid` (LOCALE_NEUTRAL:
// in every locale), and the interfaces it described once no locale of that version is
// left. TYPE_E_REGISTRYACCESS when that version (or locale) is not registered.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD majorVersion, WORD minorVersion, LCID lcid);

// The platform's wrappers as a control module calls them: TRUE on success. A null
// `helpDirectory` means the folder of `modulePath`.
BOOL AfxOleRegisterTypeLib(const TypeLibDescription& library, const char* modulePath,
                           const char* helpDirectory = nullptr);
BOOL AfxOleUnregisterTypeLib(REFGUID libid, WORD majorVersion, WORD minorVersion,
                             LCID lcid = LOCALE_NEUTRAL);

// "1.0": the version key, in hexadecimal as the registry keeps it.
std::string TypeLibVersionKey(WORD majorVersion, WORD minorVersion);
