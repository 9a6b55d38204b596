/*
 * Translates class registrations to and from the JSON registry. Two sections refer to each other:
 * "CLSID", keyed by identifier text, holds the class's details, and "ProgID" maps a name back to
 * that identifier. The register and unregister functions make their edits in a callback passed to
 * UpdateRegistry, while the lookups read a copy with ReadRegistry and check the shape of what they
 * find before using it. Control and property page registration share WriteClassEntry for the
 * common part.
 */
#include "platform/com/class_registration.h"

#include <strings.h>

#include "platform/com/guid_text.h"
#include "platform/com/registry.h"
#include "platform/com/type_library_registration.h"

namespace {

using nlohmann::json;

// The entry of one class with what every class records.
json& WriteClassEntry(json& registry, REFCLSID clsid, const char* modulePath, const char* progId,
                      const char* typeName, int regFlags) {
    const std::string id = StringFromGUID(clsid);
    // Indexing creates the section and entry when missing and otherwise returns the existing one,
    // so members not assigned here, such as implementedCategories, survive a repeated
    // registration.
    json& entry = registry["CLSID"][id];
    entry["name"] = typeName != nullptr ? typeName : "";
    entry["inprocServer"] = modulePath;
    if ((regFlags & afxRegApartmentThreading) != 0) {
        entry["threadingModel"] = "Apartment";
    } else {
        // Without this, registering again without the flag would keep the threading model of the
        // earlier registration.
        entry.erase("threadingModel");
    }
    // A class without a ProgID is still recorded, but can then be found only by its identifier.
    if (progId != nullptr && progId[0] != '\0') {
        entry["progId"] = progId;
        json& name = registry["ProgID"][progId];
        name["name"] = entry["name"];
        name["clsid"] = id;
    }
    return entry;
}

// The result points into `registry` and is valid only while that document lives and is unchanged.
// The contains test must come first, since indexing a const json with a missing key is undefined.
const json* Section(const json& registry, const char* name) {
    if (!registry.contains(name) || !registry[name].is_object()) {
        return nullptr;
    }
    return &registry[name];
}

}  // namespace

BOOL AfxOleRegisterControlClass(const char* modulePath, REFCLSID clsid, const char* progId,
                                const char* typeName, UINT bitmapId, int regFlags, DWORD miscStatus,
                                REFGUID typeLib, WORD majorVersion, WORD minorVersion) {
    if (modulePath == nullptr || modulePath[0] == '\0') {
        return FALSE;
    }
    const HRESULT updated = UpdateRegistry([&](json& registry) {
        // The reference points into the document being updated, so it is used only inside this
        // callback.
        json& entry = WriteClassEntry(registry, clsid, modulePath, progId, typeName, regFlags);
        entry["control"] = true;
        entry["insertable"] = (regFlags & afxRegInsertable) != 0;
        entry["miscStatus"] = miscStatus;
        // Path and resource number joined in one string: "ctl.so" with bitmap 7 becomes "ctl.so,
        // 7".
        entry["toolboxBitmap"] = std::string(modulePath) + ", " + std::to_string(bitmapId);
        entry["typeLib"] = StringFromGUID(typeLib);
        entry["version"] = TypeLibVersionKey(majorVersion, minorVersion);
        return S_OK;
    });
    return SUCCEEDED(updated) ? TRUE : FALSE;
}

BOOL AfxOleRegisterPropertyPageClass(const char* modulePath, REFCLSID clsid, const char* progId,
                                     const char* typeName, int regFlags) {
    if (modulePath == nullptr || modulePath[0] == '\0') {
        return FALSE;
    }
    const HRESULT updated = UpdateRegistry([&](json& registry) {
        WriteClassEntry(registry, clsid, modulePath, progId, typeName, regFlags);
        return S_OK;
    });
    return SUCCEEDED(updated) ? TRUE : FALSE;
}

BOOL AfxOleUnregisterClass(REFCLSID clsid, const char* progId) {
    const std::string id = StringFromGUID(clsid);
    const HRESULT updated = UpdateRegistry([&](json& registry) {
        if (registry.contains("CLSID")) {
            registry["CLSID"].erase(id);
            // An emptied section is removed too, so unregistering the last class leaves no empty
            // "CLSID" object behind.
            if (registry["CLSID"].empty()) {
                registry.erase("CLSID");
            }
        }
        // The stored identifier is compared because another class may have taken over the ProgID
        // since; its mapping then stays.
        if (progId != nullptr && registry.contains("ProgID") &&
            registry["ProgID"].contains(progId) &&
            registry["ProgID"][progId].value("clsid", "") == id) {
            registry["ProgID"].erase(progId);
            if (registry["ProgID"].empty()) {
                registry.erase("ProgID");
            }
        }
        return S_OK;
    });
    return SUCCEEDED(updated) ? TRUE : FALSE;
}

HRESULT FindRegisteredServer(REFCLSID clsid, std::string* modulePath) {
    if (modulePath == nullptr) {
        return E_POINTER;
    }
    json registry;
    // An unreadable registry is reported like an absent class, so callers have one failure to
    // handle.
    if (FAILED(ReadRegistry(&registry))) {
        return REGDB_E_CLASSNOTREG;
    }
    const json* classes = Section(registry, "CLSID");
    const std::string id = StringFromGUID(clsid);
    if (classes == nullptr || !classes->contains(id) || !(*classes)[id].is_object()) {
        return REGDB_E_CLASSNOTREG;
    }
    const json& entry = (*classes)[id];
    // An entry can exist without a module path, for instance when only component categories were
    // recorded for the class. It counts as not registered.
    if (!entry.contains("inprocServer") || !entry["inprocServer"].is_string() ||
        entry["inprocServer"].get<std::string>().empty()) {
        return REGDB_E_CLASSNOTREG;
    }
    *modulePath = entry["inprocServer"].get<std::string>();
    return S_OK;
}

HRESULT FindRegisteredProgID(const char* progId, CLSID* clsid) {
    if (progId == nullptr || clsid == nullptr) {
        return E_POINTER;
    }
    json registry;
    if (FAILED(ReadRegistry(&registry))) {
        return CO_E_CLASSSTRING;
    }
    const json* names = Section(registry, "ProgID");
    if (names == nullptr) {
        return CO_E_CLASSSTRING;
    }
    // Keys are matched by scanning because a direct lookup would be case-sensitive. A matching
    // name without a usable "clsid" string is passed over and the scan goes on.
    for (const auto& [name, entry] : names->items()) {
        if (strcasecmp(name.c_str(), progId) == 0 && entry.is_object() && entry.contains("clsid") &&
            entry["clsid"].is_string()) {
            return CLSIDFromString(entry["clsid"].get<std::string>(), clsid);
        }
    }
    return CO_E_CLASSSTRING;
}
