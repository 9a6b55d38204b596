/*
 * Implements the component category manager and the class object that creates it. A caller gets
 * the static factory from GetCategoryManagerClassObject, and its CreateInstance makes a
 * reference-counted CCategoryManager. The manager's methods are edits of the registry document
 * made through UpdateRegistry: category descriptions go under "ComponentCategories", memberships
 * into the class's entry under "CLSID". Since the manager keeps nothing but its reference count,
 * separate instances work on the same data.
 */
#include "platform/com/component_categories.h"

#include <algorithm>
#include <string>

#include "platform/com/guid_text.h"
#include "platform/com/registry.h"

namespace {

using nlohmann::json;

// UTF-8 of a NUL-terminated wide text of at most `limit` characters.
std::string Utf8FromWide(const wchar_t* text, size_t limit) {
    std::string out;
    // The limit is tested before the character is read, so a text that fills the whole array
    // without a terminator isn't read past its end.
    for (size_t i = 0; i < limit && text[i] != L'\0'; ++i) {
        const auto c = static_cast<uint32_t>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: 0x20AC gives 0xE0|0x2, 0x80|0x02 and 0x80|0x2C,
            // that is E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// One manager per creation; it holds no state of its own.
class CCategoryManager : public ICatRegister {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (iid == IID_IUnknown || iid == IID_ICatRegister) {
            *object = static_cast<ICatRegister*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs.AddRef(); }
    ULONG Release() override {
        // The count is kept in a local because `refs` no longer exists after the delete.
        const ULONG left = refs.Release();
        if (left == 0) {
            delete this;
        }
        return left;
    }

    HRESULT RegisterCategories(ULONG count, const CATEGORYINFO* categories) override {
        // A null array is accepted when the count is 0, as the loop then never reads it.
        if (count > 0 && categories == nullptr) {
            return E_POINTER;
        }
        return UpdateRegistry([&](json& registry) {
            for (ULONG i = 0; i < count; ++i) {
                const CATEGORYINFO& info = categories[i];
                // Descriptions are keyed by category, then by locale number. Registering the same
                // pair again replaces the text, and other locales of the category stay.
                registry["ComponentCategories"][StringFromGUID(info.catid)]
                        [std::to_string(info.lcid)] =
                            Utf8FromWide(info.szDescription, std::size(info.szDescription));
            }
            return S_OK;
        });
    }

    HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count,
                                        const CATID* categories) override {
        if (count > 0 && categories == nullptr) {
            return E_POINTER;
        }
        return UpdateRegistry([&](json& registry) {
            json& list = registry["CLSID"][StringFromGUID(clsid)]["implementedCategories"];
            // A newly created member is null, not an array, so it is turned into one before the
            // search and push_back below.
            if (!list.is_array()) {
                list = json::array();
            }
            for (ULONG i = 0; i < count; ++i) {
                const std::string catid = StringFromGUID(categories[i]);
                // Keeps the list free of duplicates: adding A and B to a list holding A gives A,
                // B.
                if (std::find(list.begin(), list.end(), catid) == list.end()) {
                    list.push_back(catid);
                }
            }
            return S_OK;
        });
    }

    HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count,
                                          const CATID* categories) override {
        if (count > 0 && categories == nullptr) {
            return E_POINTER;
        }
        const std::string id = StringFromGUID(clsid);
        return UpdateRegistry([&](json& registry) {
            // Tested with contains first, because indexing would create the very entries this
            // method is meant to remove.
            if (!registry.contains("CLSID") || !registry["CLSID"].contains(id)) {
                return S_OK;
            }
            json& entry = registry["CLSID"][id];
            if (!entry.contains("implementedCategories")) {
                return S_OK;
            }
            json& list = entry["implementedCategories"];
            for (ULONG i = 0; i < count; ++i) {
                const std::string catid = StringFromGUID(categories[i]);
                // std::remove moves the kept items forward and erase cuts the tail; with no match
                // the range is empty and the list is unchanged.
                list.erase(std::remove(list.begin(), list.end(), catid), list.end());
            }
            if (list.empty()) {
                entry.erase("implementedCategories");
            }
            // An entry that existed only to hold categories disappears with the last of them,
            // while a registered class still has its name and module path and stays.
            if (entry.empty()) {
                registry["CLSID"].erase(id);
            }
            return S_OK;
        });
    }

  private:
    // Private, so the object can't be put on the stack or deleted from outside; Release is what
    // destroys it.
    ~CCategoryManager() override = default;
    CRefCount refs;
};

// Holds no data, so one instance can serve concurrent callers without a lock. Its reference counts
// are constants and never reach 0, and QueryInterface therefore has no need to call AddRef.
class CCategoryManagerFactory : public IClassFactory {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // A static object: references do not own it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        auto* manager = new CCategoryManager;
        const HRESULT found = manager->QueryInterface(iid, object);
        // Gives up the creator's reference. If QueryInterface succeeded, the caller's reference
        // keeps the manager alive; if it failed, this call destroys it.
        manager->Release();
        return found;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

HRESULT GetCategoryManagerClassObject(REFIID iid, void** object) {
    // Constructed on the first call; C++ makes that initialization happen once even when threads
    // race for it.
    static CCategoryManagerFactory factory;
    return factory.QueryInterface(iid, object);
}
