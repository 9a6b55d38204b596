// tarvo regsvr / tarvo unregsvr: register or unregister a module, as regsvr32 does: load
// the module, call its DllRegisterServer or DllUnregisterServer and say what happened.

#include <dlfcn.h>
#include <glob.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "command_registry.h"
#include "platform/com/class_registration.h"
#include "platform/com/registry.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kModuleName = "libtarvo.so";

// Exit statuses, as regsvr32 numbers them.
constexpr int kLoadFailed = 3;
// Both failures in RunRegsvr before a module is in memory, no default found and dlopen refusing
// the file, return 3. Status 4 and 5 therefore tell a script that the module did load.
constexpr int kNoEntryPoint = 4;
constexpr int kCallFailed = 5;

// Both subcommands show this text in their footer, ahead of their own examples. It spells out the
// search order of ModuleToLoad and the exit statuses above, so a change to either has to be made
// here too.
constexpr const char* kRules = R"(
Without MODULE, the control's module is the first of these that exists:
  libtarvo.so in the folder of the tarvo command        (the build tree)
  ../lib/libtarvo.so, ../lib/*/libtarvo.so from there   (an installed tree)

The registry is the file TARVO_REGISTRY names, else $XDG_CONFIG_HOME/tarvo/registry.json,
else ~/.config/tarvo/registry.json.

Exit status: 0 on success, 2 for a wrong option, 3 when the module cannot be loaded, 4
when it has no such entry point, 5 when the entry point reports a failure.
)";

// The address of a Verb is its identity: ResultMeaning and AddVerbCommand compare it with
// &kRegister. Pass the two constants below by reference, because a copy of kRegister would be
// taken for the unregister verb.
struct Verb {
    const char* command;     // "regsvr"
    const char* entryPoint;  // "DllRegisterServer"
    const char* doneText;    // "registered"
};

constexpr Verb kRegister{"regsvr", "DllRegisterServer", "registered"};
constexpr Verb kUnregister{"unregsvr", "DllUnregisterServer", "unregistered"};

// The cast to unsigned makes a failure, which is a negative HRESULT, print as exactly eight
// digits, so E_FAIL gives 0x80004005. With the prefix and the terminator that is 11 characters,
// within the 16 of the buffer.
std::string HresultHex(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

// The two SELFREG codes are worded by direction, while the registry codes read the same for both
// verbs. A failure code not listed falls to the general text, and RunRegsvr prints the number
// beside it so that nothing is lost.
std::string ResultMeaning(const Verb& verb, HRESULT result) {
    const bool registering = &verb == &kRegister;
    switch (result) {
        case SELFREG_E_TYPELIB:
            return registering ? "the type library could not be registered"
                               : "the type library could not be unregistered (the module may "
                                 "not be registered)";
        case SELFREG_E_CLASS:
            return registering ? "a class could not be registered"
                               : "a class could not be unregistered";
        case REGDB_E_READREGDB:
            return "the registry file could not be read or does not hold a JSON object";
        case REGDB_E_WRITEREGDB:
            return "the registry file could not be written";
        default:
            return "the module reported a failure";
    }
}

// Why the registry file could not be written, when its place shows it: the nearest part of
// its path that exists is not a folder, or is a folder this user may not write to.
std::string RegistryPlaceProblem(const std::string& registry) {
    // The file itself may not exist yet, so the climb starts at its folder. With
    // /home/u/.config/tarvo/registry.json and only /home/u present, it tries tarvo, then .config,
    // and stops at /home/u, the folder where the missing ones would have to be created. An
    // absolute path ends at the root at the latest.
    fs::path existing = fs::path(registry).parent_path();
    std::error_code failed;
    while (!existing.empty() && !fs::exists(existing, failed)) {
        existing = existing.parent_path();
    }
    // A relative path can run out of parents, and a bare file name has none to begin with. An
    // empty answer means that no cause was found, and the caller then prints the path alone.
    if (existing.empty()) {
        return std::string();
    }
    if (!fs::is_directory(existing, failed)) {
        return existing.string() + " is not a folder";
    }
    if (access(existing.c_str(), W_OK) != 0) {
        return "the folder " + existing.string() + " is not writable";
    }
    // A writable folder does not make an existing file in it writable, so the file is tested as
    // well. A file that does not exist yet is no problem at this point, since its folder has
    // passed.
    if (fs::exists(registry, failed) && access(registry.c_str(), W_OK) != 0) {
        return registry + " is not writable";
    }
    return std::string();
}

std::string FolderOfThisProgram() {
    char path[PATH_MAX];
    // readlink does not terminate what it writes, so one byte is held back for the zero added
    // below.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return std::string();
    }
    path[length] = '\0';
    return fs::path(path).parent_path().string();
}

// The module the user named (a file that exists is taken by its absolute path; any other
// name is left to the library search), or the default of kRules. Empty when there is none.
std::string ModuleToLoad(const std::string& named) {
    // Passing an error code selects the filesystem overloads that report failure through it, so a
    // path that cannot be examined counts as missing instead of throwing.
    std::error_code failed;
    if (!named.empty()) {
        // dlopen searches the library folders for a name without a slash and would miss a file in
        // the current folder. Making the path absolute means that "libx.so" lying there is the one
        // loaded.
        return fs::exists(named, failed) ? fs::absolute(named, failed).string() : named;
    }
    const fs::path folder = FolderOfThisProgram();
    std::vector<std::string> candidates = {(folder / kModuleName).string(),
                                           (folder / ".." / "lib" / kModuleName).string()};
    glob_t found{};
    // The wildcard stands for one folder level, such as the architecture folder in
    // ../lib/x86_64-linux-gnu. The matches go behind the two fixed places and in glob's sorted
    // order, so the first of them wins when several exist.
    if (glob((folder / ".." / "lib" / "*" / kModuleName).c_str(), 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            candidates.push_back(found.gl_pathv[i]);
        }
    }
    globfree(&found);
    for (const std::string& candidate : candidates) {
        if (fs::exists(candidate, failed)) {
            // Resolves the ".." parts and links, so the messages of RunRegsvr name the real place
            // of the module.
            return fs::weakly_canonical(candidate, failed).string();
        }
    }
    return std::string();
}

// Returns the exit status of the command and prints one report on each path: errors on stderr,
// success on stdout. Once dlopen has succeeded, each way out closes the handle.
int RunRegsvr(const Verb& verb, const std::string& named) {
    const std::string module = ModuleToLoad(named);
    if (module.empty()) {
        std::fprintf(stderr,
                     "tarvo %s: no %s next to the tarvo command or in ../lib; name the module: "
                     "tarvo %s PATH\n",
                     verb.command, kModuleName, verb.command);
        return kLoadFailed;
    }
    // RTLD_NOW resolves the module's functions during the load, so a missing one is reported here
    // as status 3 and does not end the process in the middle of the entry point.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when it is read, so it is called once and the pointer kept
        // for both the test and the output.
        const char* reason = dlerror();
        std::fprintf(stderr, "tarvo %s: cannot load %s: %s\n", verb.command, module.c_str(),
                     reason != nullptr ? reason : "unknown error");
        return kLoadFailed;
    }
    using EntryPoint = HRESULT (*)();
    auto entry = reinterpret_cast<EntryPoint>(dlsym(handle, verb.entryPoint));
    if (entry == nullptr) {
        std::fprintf(stderr,
                     "tarvo %s: %s has no entry point %s; it is not a self-registering module\n",
                     verb.command, module.c_str(), verb.entryPoint);
        dlclose(handle);
        return kNoEntryPoint;
    }
    const HRESULT result = entry();
    // The result is a plain number, so the module can go before the result is examined. No address
    // inside the module may be used after this.
    dlclose(handle);
    const std::string registry = RegistryFilePath();
    if (FAILED(result)) {
        std::fprintf(stderr, "tarvo %s: %s in %s failed: %s, %s\n", verb.command, verb.entryPoint,
                     module.c_str(), HresultHex(result).c_str(),
                     ResultMeaning(verb, result).c_str());
        // The place is examined after a failure of any kind, and its finding is only added in
        // brackets after the path. The code from the module remains the reported cause.
        const std::string problem = RegistryPlaceProblem(registry);
        const std::string place = problem.empty() ? registry : registry + " (" + problem + ")";
        std::fprintf(stderr, "  registry: %s\n", place.c_str());
        return kCallFailed;
    }
    std::printf("tarvo %s: %s in %s succeeded: the module is %s\n  registry: %s\n", verb.command,
                verb.entryPoint, module.c_str(), verb.doneText, registry.c_str());
    return 0;
}

void AddVerbCommand(CLI::App& app, int& exitStatus, const Verb& verb, const char* description,
                    const std::string& examples) {
    static std::string modules[2];  // bound to the options, so they live as long as the process
    // Each verb has its own slot, 0 for register and 1 for unregister, so the MODULE of one
    // subcommand cannot overwrite that of the other.
    std::string& named = modules[&verb == &kRegister ? 0 : 1];
    CLI::App* command = app.add_subcommand(verb.command, description);
    command->add_option("MODULE", named, "the module to load (default: see below)");
    command->footer(std::string(kRules) + examples);
    // The callback runs when the command line is parsed, after this function has returned. That is
    // why it captures only things that outlive the call: the caller's exitStatus, a constant Verb
    // and a static string.
    command->callback([&exitStatus, &verb, &named] { exitStatus = RunRegsvr(verb, named); });
}

void AddRegsvrCommand(CLI::App& app, int& exitStatus) {
    AddVerbCommand(
        app, exitStatus, kRegister,
        "Register a module: its type library, its classes (the control \"HQMAudio_v7000\""
        " and its property page) and its component categories.",
        R"(
Examples:
  tarvo regsvr
      register the control's module found as above
  tarvo regsvr /opt/tarvo/lib/libtarvo.so
      register that module
  TARVO_REGISTRY=/tmp/registry.json tarvo regsvr
      register into another registry file
)");
}

void AddUnregsvrCommand(CLI::App& app, int& exitStatus) {
    AddVerbCommand(app, exitStatus, kUnregister,
                   "Unregister a module: its type library and classes; the component categories "
                   "stay registered.",
                   R"(
Examples:
  tarvo unregsvr
      unregister the control's module found as above
  tarvo unregsvr /opt/tarvo/lib/libtarvo.so
      unregister that module
)");
}

// Nothing in this file calls the two Add functions directly. These namespace-scope objects pair
// each with its command name, so a new verb needs an object of its own here.
const CommandRegistration regsvrRegistration{"regsvr", AddRegsvrCommand};
const CommandRegistration unregsvrRegistration{"unregsvr", AddUnregsvrCommand};

}  // namespace
