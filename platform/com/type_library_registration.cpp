/*
 * Adds and removes type library entries in the shared registry. Each operation builds its text
 * keys first and then does its work inside one UpdateRegistry callback, so the library and its
 * interfaces change together or not at all. An error returned from the callback leaves the file as
 * it was. Removal works from the inside out: locale, version, library, section, then the
 * interfaces that pointed to that version.
 */
#include "platform/com/type_library_registration.h"

#include <cstdio>
#include <filesystem>

#include "platform/com/guid_text.h"
#include "platform/com/registry.h"

namespace {

using nlohmann::json;

// The version entry of a library, or null.
const json* FindVersion(const json& registry, const std::string& libid,
                        const std::string& version) {
    // The registry is const here, and indexing a const JSON object by a key it lacks is undefined,
    // so each level is tested before it is entered.
    if (!registry.contains("TypeLib") || !registry["TypeLib"].is_object()) {
        return nullptr;
    }
    const json& libraries = registry["TypeLib"];
    if (!libraries.contains(libid) || !libraries[libid].is_object() ||
        !libraries[libid].contains(version) || !libraries[libid][version].is_object()) {
        return nullptr;
    }
    return &libraries[libid][version];
}

// Both library and version must match. An interface registered by 1.0 and again by 1.1 now names
// 1.1, so removing 1.0 leaves it in place.
void RemoveInterfacesOf(json& registry, const std::string& libid, const std::string& version) {
    if (!registry.contains("Interface") || !registry["Interface"].is_object()) {
        return;
    }
    json& interfaces = registry["Interface"];
    for (auto it = interfaces.begin(); it != interfaces.end();) {
        const json& entry = it.value();
        // A field that is not text makes value() throw. UpdateRegistry catches that and writes
        // nothing.
        if (entry.is_object() && entry.value("typeLib", "") == libid &&
            entry.value("version", "") == version) {
            // erase returns the next element; incrementing the erased iterator would be invalid.
            it = interfaces.erase(it);
        } else {
            ++it;
        }
    }
    if (interfaces.empty()) {
        registry.erase("Interface");
    }
}

}  // namespace

// Both numbers are in hexadecimal without padding: 1 and 10 give "1.a", and 16 and 0 give "10.0".
// Registration and removal must both build the key here in order to match.
std::string TypeLibVersionKey(WORD majorVersion, WORD minorVersion) {
    char text[16];
    std::snprintf(text, sizeof text, "%x.%x", majorVersion, minorVersion);
    return text;
}

HRESULT RegisterTypeLib(const TypeLibDescription& library, const char* path,
                        const char* helpDirectory) {
    if (path == nullptr || path[0] == '\0') {
        return E_INVALIDARG;
    }
    const std::string libid = StringFromGUID(library.libid);
    const std::string version = TypeLibVersionKey(library.majorVersion, library.minorVersion);
    return UpdateRegistry([&](json& registry) {
        // Indexing creates the levels that are missing. A level that holds something else, such as
        // text, throws, and UpdateRegistry reports it as REGDB_E_READREGDB.
        json& entry = registry["TypeLib"][libid][version];
        entry["name"] = library.name;
        // A JSON string cannot be built from a null pointer, so absent help is stored as empty
        // text.
        entry["helpString"] = library.helpString != nullptr ? library.helpString : "";
        entry["helpFile"] = library.helpFile != nullptr ? library.helpFile : "";
        entry["helpDir"] = helpDirectory != nullptr ? helpDirectory : "";
        // Only this locale's path is set, while the name and help above are shared by all locales
        // of the version and take the latest values.
        entry["locales"][std::to_string(library.lcid)] = path;
        for (const TypeLibInterface& described : library.interfaces) {
            json& face = registry["Interface"][StringFromGUID(described.iid)];
            face["name"] = described.name;
            face["typeLib"] = libid;
            face["version"] = version;
        }
        return S_OK;
    });
}

HRESULT UnRegisterTypeLib(REFGUID libid, WORD majorVersion, WORD minorVersion, LCID lcid) {
    const std::string id = StringFromGUID(libid);
    const std::string version = TypeLibVersionKey(majorVersion, minorVersion);
    return UpdateRegistry([&](json& registry) {
        if (FindVersion(registry, id, version) == nullptr) {
            return TYPE_E_REGISTRYACCESS;
        }
        // FindVersion has shown that both levels are objects, so these lookups create nothing.
        json& library = registry["TypeLib"][id];
        json& entry = library[version];
        if (lcid == LOCALE_NEUTRAL) {
            entry.erase("locales");
        } else {
            const std::string locale = std::to_string(lcid);
            if (!entry.contains("locales") || !entry["locales"].is_object() ||
                !entry["locales"].contains(locale)) {
                return TYPE_E_REGISTRYACCESS;
            }
            entry["locales"].erase(locale);
        }
        // With locales 1031 and 1033 registered, removing 1033 ends here and keeps the version and
        // its interfaces.
        if (entry.contains("locales") && !entry["locales"].empty()) {
            return S_OK;
        }
        // `entry` refers to the element erased here and must not be used afterwards.
        library.erase(version);
        if (library.empty()) {
            registry["TypeLib"].erase(id);
        }
        if (registry["TypeLib"].empty()) {
            registry.erase("TypeLib");
        }
        RemoveInterfacesOf(registry, id, version);
        return S_OK;
    });
}

BOOL AfxOleRegisterTypeLib(const TypeLibDescription& library, const char* modulePath,
                           const char* helpDirectory) {
    // Tested here because the path below is built from this pointer before RegisterTypeLib can
    // check it.
    if (modulePath == nullptr) {
        return FALSE;
    }
    // Kept in a local because c_str() must stay valid during the call. For /opt/a/b.so it holds
    // /opt/a.
    const std::string folder = std::filesystem::path(modulePath).parent_path().string();
    return SUCCEEDED(RegisterTypeLib(library, modulePath,
                                     helpDirectory != nullptr ? helpDirectory : folder.c_str()))
               ? TRUE
               : FALSE;
}

BOOL AfxOleUnregisterTypeLib(REFGUID libid, WORD majorVersion, WORD minorVersion, LCID lcid) {
    return SUCCEEDED(UnRegisterTypeLib(libid, majorVersion, minorVersion, lcid)) ? TRUE : FALSE;
}
