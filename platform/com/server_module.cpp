/*
 * Loads shared libraries by path, asks them for class objects, and finds the file that holds a
 * given address. Class requests go through one process-wide table of handles, so a path that has
 * loaded once is not opened again. The table's lock is released before the module's entry point
 * runs, so that call may itself request classes from other modules.
 */
#include "platform/com/server_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace {

using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);

struct LoadedModules {
    std::mutex lock;  // guards `handles`
    std::map<std::string, void*> handles;
};

LoadedModules& Modules() {
    static auto* modules = new LoadedModules;  // never destroyed: modules are never unloaded
    return *modules;
}

void* LoadModule(const std::string& path) {
    LoadedModules& modules = Modules();
    // The guard stays held during dlopen, so a module's static initialisers must not request a
    // class on the same thread: the mutex is not recursive.
    std::lock_guard guard(modules.lock);
    auto found = modules.handles.find(path);
    if (found != modules.handles.end()) {
        return found->second;
    }
    // RTLD_NOW makes an unresolved function fail here rather than at its first call. RTLD_LOCAL
    // keeps the modules' equally named exports from being bound to one another.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Failures are not remembered, so a later request tries the path again.
    if (handle != nullptr) {
        modules.handles.emplace(path, handle);
    }
    return handle;
}

}  // namespace

HRESULT GetClassObjectFromServer(const std::string& modulePath, REFCLSID clsid, REFIID iid,
                                 void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    void* module = LoadModule(modulePath);
    if (module == nullptr) {
        return CO_E_DLLNOTFOUND;
    }
    auto entry = reinterpret_cast<DllGetClassObjectFunction>(dlsym(module, "DllGetClassObject"));
    if (entry == nullptr) {
        return CO_E_ERRORINDLL;
    }
    return entry(clsid, iid, object);
}

std::string GetModuleFileName(const void* address) {
    Dl_info info{};
    link_map* object = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 ||
        object == nullptr) {
        return std::string();
    }
    char resolved[PATH_MAX];
    // The program itself has no name of its own among the loaded objects; the kernel knows
    // its file.
    if (object->l_name == nullptr || object->l_name[0] == '\0') {
        // readlink adds no terminator, so one byte is kept free for it.
        const ssize_t length = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
        if (length <= 0) {
            return std::string();
        }
        resolved[length] = '\0';
        return resolved;
    }
    // When the path no longer resolves, for instance because the file was removed, the loader's
    // own name for it is returned.
    return realpath(object->l_name, resolved) != nullptr ? std::string(resolved)
                                                         : std::string(object->l_name);
}
