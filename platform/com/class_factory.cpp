/*
 * Keeps a process-wide table of class objects and ProgIDs and creates objects from it. Creation
 * runs CoCreateInstance, then CoGetClassObject, which searches the table and, on a miss, goes
 * through GetClassObjectOutsideTable to the category manager or to the module recorded in the
 * registry. ProgID lookup has the same two stages. The functions on the table share one mutex, and
 * they leave its scope before calling a found factory, releasing a revoked one or reading the
 * registry. The module lock count is a separate atomic that the table code doesn't touch.
 */
#include "platform/com/class_factory.h"

#include <strings.h>

#include "platform/com/class_registration.h"
#include "platform/com/component_categories.h"
#include "platform/com/server_module.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The entry owns one reference to the factory, taken at registration and given up at revocation.
struct ClassEntry {
    DWORD cookie;
    CLSID clsid;
    IUnknown* factory;
};

struct ProgIdEntry {
    std::string progId;
    CLSID clsid;
};

struct ClassTable {
    std::mutex lock;  // guards everything below
    std::vector<ClassEntry> classes;
    std::vector<ProgIdEntry> progIds;
    DWORD nextCookie = 1;
};

ClassTable& Table() {
    static auto* table = new ClassTable;  // never destroyed: lookups may outlive statics
    return *table;
}

std::atomic<long> moduleLocks{0};

// A class nobody registered in this process: the platform's own classes, then the module
// that the registry names for it.
HRESULT GetClassObjectOutsideTable(REFCLSID clsid, REFIID iid, void** object) {
    // Answered before the registry is read, so the category manager is available even when the
    // registry has no entry for it.
    if (clsid == CLSID_StdComponentCategoriesMgr) {
        return GetCategoryManagerClassObject(iid, object);
    }
    std::string modulePath;
    const HRESULT found = FindRegisteredServer(clsid, &modulePath);
    if (FAILED(found)) {
        return found;
    }
    return GetClassObjectFromServer(modulePath, clsid, iid, object);
}

}  // namespace

void AfxOleLockApp() {
    ++moduleLocks;
}

void AfxOleUnlockApp() {
    --moduleLocks;
}

BOOL AfxOleCanExitApp() {
    return moduleLocks.load() == 0 ? TRUE : FALSE;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD /*context*/, DWORD /*flags*/,
                              DWORD* cookie) {
    // Checked before AddRef, so a rejected call leaves the factory's reference count unchanged.
    if (factory == nullptr || cookie == nullptr) {
        return E_POINTER;
    }
    factory->AddRef();
    ClassTable& table = Table();
    std::lock_guard guard(table.lock);
    *cookie = table.nextCookie++;
    // Entries stay in registration order. If cookies 1 and 2 share a class identifier, lookups
    // find 1 until it is revoked, then 2.
    table.classes.push_back(ClassEntry{*cookie, clsid, factory});
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
    IUnknown* factory = nullptr;
    {
        ClassTable& table = Table();
        std::lock_guard guard(table.lock);
        for (auto it = table.classes.begin(); it != table.classes.end(); ++it) {
            if (it->cookie == cookie) {
                factory = it->factory;
                table.classes.erase(it);
                break;
            }
        }
    }
    if (factory == nullptr) {
        return E_INVALIDARG;
    }
    // Released after the lock is gone, because the last Release may run a destructor that calls
    // back into this table, and std::mutex can't be locked again by the same thread.
    factory->Release();
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD /*context*/, void* /*serverInfo*/, REFIID iid,
                         void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    IUnknown* factory = nullptr;
    {
        ClassTable& table = Table();
        std::lock_guard guard(table.lock);
        for (const ClassEntry& entry : table.classes) {
            if (entry.clsid == clsid) {
                factory = entry.factory;
                // Taken under the lock, so a revocation on another thread can't drop the last
                // reference before QueryInterface below.
                factory->AddRef();
                break;
            }
        }
    }
    if (factory == nullptr) {
        return GetClassObjectOutsideTable(clsid, iid, object);
    }
    const HRESULT found = factory->QueryInterface(iid, object);
    factory->Release();
    return found;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    void* factory = nullptr;
    const HRESULT found = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, &factory);
    if (FAILED(found)) {
        return found;
    }
    auto* classFactory = static_cast<IClassFactory*>(factory);
    const HRESULT created = classFactory->CreateInstance(outer, iid, object);
    // The new object has its own references, so the factory is released whether or not creation
    // succeeded.
    classFactory->Release();
    return created;
}

HRESULT CoRegisterProgID(const char* progId, REFCLSID clsid) {
    if (progId == nullptr || progId[0] == '\0') {
        return E_INVALIDARG;
    }
    ClassTable& table = Table();
    std::lock_guard guard(table.lock);
    // An existing name is pointed at the new class instead of added again: "App.Doc" followed by
    // "app.doc" leaves one entry, spelled the first way, with the second identifier.
    for (ProgIdEntry& entry : table.progIds) {
        if (strcasecmp(entry.progId.c_str(), progId) == 0) {
            entry.clsid = clsid;
            return S_OK;
        }
    }
    table.progIds.push_back(ProgIdEntry{progId, clsid});
    return S_OK;
}

HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid) {
    if (progId == nullptr || clsid == nullptr) {
        return E_POINTER;
    }
    {
        ClassTable& table = Table();
        std::lock_guard guard(table.lock);
        for (const ProgIdEntry& entry : table.progIds) {
            if (strcasecmp(entry.progId.c_str(), progId) == 0) {
                *clsid = entry.clsid;
                return S_OK;
            }
        }
    }
    return FindRegisteredProgID(progId, clsid);
}
