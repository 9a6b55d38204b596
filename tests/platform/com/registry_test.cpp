// The registry file: where it is, that changes at once from several threads and processes
// all land and never leave a broken file, what a broken or unreachable file does, and the
// registrations and lookups built on it (type libraries, classes, categories, creation of a
// class whose module the registry names).

#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/class_registration.h"
#include "platform/com/component_categories.h"
#include "platform/com/guid_text.h"
#include "platform/com/registry.h"
#include "platform/com/server_module.h"
#include "platform/com/type_library_registration.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The letters A to F in the first and last groups let the text tests tell upper case from lower.
// The final eight bytes print as two groups, 0506 and 0708090ABCDE.
constexpr CLSID kClass = {
    0xA1B2C3D4, 0x0102, 0x0304, {0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xBC, 0xDE}};
constexpr GUID kLibrary = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Reads the raw bytes from disk without going through the registry functions, so a test sees what
// was really written. A file that cannot be opened gives an empty string.
std::string ReadText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
  public:
    // A null value means that the variable is unset while this object lives, which differs from
    // setting it to an empty string.
    ScopedEnvironment(const char* name, const char* value) : name(name) {
        const char* old = getenv(name);
        if (old != nullptr) {
            // The old text is copied before setenv or unsetenv runs, because either may invalidate
            // the pointer that getenv returned.
            previous = old;
            hadValue = true;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (hadValue) {
            setenv(name, previous.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

  private:
    // Only the pointer is held, so the name must outlive this object; the tests pass string
    // literals.
    const char* name;
    std::string previous;
    // Tells a variable that was absent from one that was set but empty, since previous is empty in
    // both cases.
    bool hadValue = false;
};

// Gives each test its own temporary folder and points TARVO_REGISTRY into it, so the tests share
// no entries and leave the user's registry alone.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array is needed because mkdtemp replaces the six X characters in place.
        char name[] = "/tmp/tarvo-registry-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        // The subfolder is named but not created here, so the first change has to create it.
        registry = folder / "tarvo" / "registry.json";
        setenv("TARVO_REGISTRY", registry.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TARVO_REGISTRY");
        fs::remove_all(folder);
    }
    // Reads the file afresh on each call and returns a copy. Indexing a missing key in the result
    // adds a null to that copy only, never to the file.
    json Content() {
        json content;
        EXPECT_EQ(ReadRegistry(&content), S_OK);
        return content;
    }

    fs::path folder;
    fs::path registry;
};

TEST(RegistryPath, NamedFileThenConfigHomeThenHome) {
    // HOME stays set throughout, so the first two cases also prove that it loses to the variables
    // ranked above it.
    ScopedEnvironment home("HOME", "/home/someone");
    {
        ScopedEnvironment named("TARVO_REGISTRY", "/srv/registry.json");
        ScopedEnvironment config("XDG_CONFIG_HOME", "/etc/xdg-user");
        EXPECT_EQ(RegistryFilePath(), "/srv/registry.json");
    }
    ScopedEnvironment named("TARVO_REGISTRY", nullptr);
    {
        ScopedEnvironment config("XDG_CONFIG_HOME", "/etc/xdg-user");
        EXPECT_EQ(RegistryFilePath(), "/etc/xdg-user/tarvo/registry.json");
    }
    // An empty XDG_CONFIG_HOME counts as unset; taken literally it would give a path starting at
    // the root folder.
    ScopedEnvironment config("XDG_CONFIG_HOME", "");
    EXPECT_EQ(RegistryFilePath(), "/home/someone/.config/tarvo/registry.json");
}

TEST(GuidText, RoundTripsAndRefusesMalformedText) {
    EXPECT_EQ(StringFromGUID(kClass), "{A1B2C3D4-0102-0304-0506-0708090ABCDE}");
    GUID parsed{};
    ASSERT_EQ(CLSIDFromString("{a1b2c3d4-0102-0304-0506-0708090abcde}", &parsed), S_OK);
    EXPECT_EQ(parsed, kClass);
    // In order: no text, no braces, a digit that is not hexadecimal (G), a dash one place too late
    // in text of the right length, and a character after the closing brace.
    for (const char* bad :
         {"", "A1B2C3D4-0102-0304-0506-0708090ABCDE", "{A1B2C3D4-0102-0304-0506-0708090ABCDG}",
          "{A1B2C3D4-0102-0304-05060-708090ABCDE}", "{A1B2C3D4-0102-0304-0506-0708090ABCDE}x"}) {
        EXPECT_EQ(CLSIDFromString(bad, &parsed), CO_E_CLASSSTRING) << bad;
    }
}

TEST_F(RegistryTest, AbsentFileReadsEmptyAndTheFirstChangeCreatesItsFolder) {
    EXPECT_EQ(Content(), json::object());
    ASSERT_EQ(UpdateRegistry([](json& content) {
                  content["a"] = 1;
                  return S_OK;
              }),
              S_OK);
    EXPECT_EQ(json::parse(ReadText(registry)), (json{{"a", 1}}));
    // A change that fails writes nothing.
    EXPECT_EQ(UpdateRegistry([](json& content) {
                  // The callback's copy already holds 2 when it reports failure, so reading 1
                  // afterwards shows that the copy was dropped.
                  content["a"] = 2;
                  return E_FAIL;
              }),
              E_FAIL);
    EXPECT_EQ(Content(), (json{{"a", 1}}));
}

// Each worker adds keys of its own, such as process0-0 or thread3-24. A lost update therefore
// shows up as a missing entry: 2 kinds x 4 workers x 25 changes must leave 200.
TEST_F(RegistryTest, ChangesFromThreadsAndProcessesAtOnceAllLand) {
    constexpr int kWorkers = 4;
    constexpr int kChanges = 25;
    auto work = [](const std::string& who) {
        for (int i = 0; i < kChanges; ++i) {
            const HRESULT changed = UpdateRegistry([&](json& content) {
                content["entries"][who + "-" + std::to_string(i)] = i;
                return S_OK;
            });
            if (changed != S_OK) {
                return false;
            }
        }
        return true;
    };
    // The processes are forked before any thread starts here, because a child gets only the
    // forking thread and could inherit a lock that another thread held.
    std::vector<pid_t> children;
    for (int p = 0; p < kWorkers; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // _exit ends the child at once, so it neither runs the rest of this test nor the exit
            // handlers it shares with the parent. The exit code carries the result back.
            _exit(work("process" + std::to_string(p)) ? 0 : 1);
        }
        children.push_back(child);
    }
    std::vector<std::thread> threads;
    // char rather than bool: vector<bool> packs its elements into shared words, so threads writing
    // neighbouring elements would race.
    std::vector<char> done(kWorkers, 0);
    for (int t = 0; t < kWorkers; ++t) {
        // t is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, t] { done[t] = work("thread" + std::to_string(t)) ? 1 : 0; });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(done, std::vector<char>(kWorkers, 1));
    EXPECT_EQ(Content()["entries"].size(), static_cast<size_t>(2 * kWorkers * kChanges));
    // No temporary file is left next to the registry.
    for (const auto& entry : fs::directory_iterator(registry.parent_path())) {
        EXPECT_EQ(entry.path().string().find(".tmp."), std::string::npos) << entry.path();
    }
}

TEST_F(RegistryTest, ABrokenFileIsNeitherReadNorReplaced) {
    fs::create_directories(registry.parent_path());
    // A truncated text, valid JSON whose top level is an array, and an object whose CLSID entry is
    // a number. Only the last can be read, yet a registration must refuse all three.
    for (const char* broken : {"{\"CLSID\": ", "[1, 2]", "{\"CLSID\": 5}"}) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read.
        std::ofstream(registry) << broken;
        json content;
        const bool isObject = std::string(broken) == "{\"CLSID\": 5}";
        EXPECT_EQ(ReadRegistry(&content), isObject ? S_OK : REGDB_E_READREGDB) << broken;
        // An entry of another shape than a class table is refused, not overwritten.
        EXPECT_FALSE(AfxOleRegisterPropertyPageClass("/x.so", kClass, "A.B", "T", 0)) << broken;
        EXPECT_EQ(ReadText(registry), broken);
    }
}

TEST_F(RegistryTest, ALocationBelowARegularFileCannotBeWrittenButReadsEmpty) {
    // A regular file used as a folder in the path blocks creation even for root, which permission
    // bits would not.
    const fs::path blocker = folder / "blocker";
    std::ofstream(blocker) << "x";
    setenv("TARVO_REGISTRY", (blocker / "registry.json").c_str(), 1);
    EXPECT_EQ(Content(), json::object());
    // The callback succeeds, so the error can come only from storing the result.
    EXPECT_EQ(UpdateRegistry([](json&) { return S_OK; }), REGDB_E_WRITEREGDB);
    std::string path;
    EXPECT_EQ(FindRegisteredServer(kClass, &path), REGDB_E_CLASSNOTREG);
}

TEST_F(RegistryTest, TypeLibraryVersionsAndLocales) {
    const TypeLibDescription library{kLibrary, "LIB",  1,         0,
                                     1033,     "help", "lib.hlp", {{kClass, "_DThing"}}};
    ASSERT_EQ(RegisterTypeLib(library, "/lib/a.so", "/lib"), S_OK);
    TypeLibDescription german = library;
    german.lcid = 1031;
    ASSERT_EQ(RegisterTypeLib(german, "/lib/a.so", "/lib"), S_OK);
    TypeLibDescription later = library;
    later.majorVersion = 2;
    // The minor version appears in hexadecimal in the key, so 2 and 0xA give "2.a".
    later.minorVersion = 0xA;
    // Without interfaces in version 2, the single Interface entry belongs to version 1.0 and must
    // vanish with it.
    later.interfaces.clear();
    ASSERT_EQ(RegisterTypeLib(later, "/lib/b.so", "/lib"), S_OK);
    const std::string id = "{11111111-2222-3333-4444-555555555555}";
    EXPECT_EQ(Content()["TypeLib"][id]["1.0"]["locales"],
              (json{{"1031", "/lib/a.so"}, {"1033", "/lib/a.so"}}));
    EXPECT_TRUE(Content()["TypeLib"][id].contains("2.a"));

    // One locale goes; the version and its interface stay while another locale is left.
    EXPECT_EQ(UnRegisterTypeLib(kLibrary, 1, 0, 1031), S_OK);
    EXPECT_EQ(UnRegisterTypeLib(kLibrary, 1, 0, 1031), TYPE_E_REGISTRYACCESS);
    EXPECT_EQ(Content()["Interface"].size(), 1u);
    // The neutral locale removes the version whole, with its interfaces.
    EXPECT_EQ(UnRegisterTypeLib(kLibrary, 1, 0, LOCALE_NEUTRAL), S_OK);
    EXPECT_FALSE(Content().contains("Interface"));
    // What remains is version 2.a, which the removal of 1.0 must not touch.
    EXPECT_EQ(Content()["TypeLib"][id].size(), 1u);
    EXPECT_EQ(UnRegisterTypeLib(kLibrary, 1, 0, LOCALE_NEUTRAL), TYPE_E_REGISTRYACCESS);
}

TEST_F(RegistryTest, ClassesAreFoundByIdentifierAndProgIdUntilUnregistered) {
    ASSERT_TRUE(AfxOleRegisterControlClass("/opt/m.so", kClass, "Maker.Thing.1", "Thing", 3,
                                           afxRegApartmentThreading | afxRegInsertable, 0x11,
                                           kLibrary, 1, 0));
    std::string path;
    EXPECT_EQ(FindRegisteredServer(kClass, &path), S_OK);
    EXPECT_EQ(path, "/opt/m.so");
    CLSID found{};
    EXPECT_EQ(FindRegisteredProgID("MAKER.thing.1", &found), S_OK);
    EXPECT_EQ(found, kClass);
    EXPECT_EQ(CLSIDFromProgID("maker.thing.1", &found), S_OK);  // creation looks there too
    EXPECT_EQ(Content()["CLSID"][StringFromGUID(kClass)]["insertable"], true);

    // Another class's ProgID of the same name is not removed with this class.
    const CLSID other = {0x1, 0x2, 0x3, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Unregistering a class that was never registered still succeeds, but the ProgID stays because
    // it names kClass.
    EXPECT_TRUE(AfxOleUnregisterClass(other, "Maker.Thing.1"));
    EXPECT_EQ(FindRegisteredProgID("Maker.Thing.1", &found), S_OK);
    EXPECT_TRUE(AfxOleUnregisterClass(kClass, "Maker.Thing.1"));
    EXPECT_EQ(FindRegisteredServer(kClass, &path), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(FindRegisteredProgID("Maker.Thing.1", &found), CO_E_CLASSSTRING);
    EXPECT_TRUE(AfxOleUnregisterClass(kClass, "Maker.Thing.1"));  // again: nothing to do
}

TEST_F(RegistryTest, TheCategoryManagerKeepsMembershipsInTheClassEntry) {
    void* object = nullptr;
    // The test's registry is still empty here, so the category manager is created without an entry
    // of its own.
    ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICatRegister, &object),
              S_OK);
    // The cast from void* is valid only because IID_ICatRegister was the interface asked for.
    auto* manager = static_cast<ICatRegister*>(object);
    CATEGORYINFO info{CATID_SafeForScripting, 1033, L"Controls safely scriptable!"};
    EXPECT_EQ(manager->RegisterCategories(1, &info), S_OK);
    const CATID both[] = {CATID_SafeForScripting, CATID_SafeForInitializing};
    EXPECT_EQ(manager->RegisterClassImplCategories(kClass, 2, both), S_OK);
    EXPECT_EQ(manager->RegisterClassImplCategories(kClass, 1, both), S_OK);  // no duplicate
    const std::string id = StringFromGUID(kClass);
    EXPECT_EQ(Content()["CLSID"][id]["implementedCategories"].size(), 2u);
    EXPECT_EQ(manager->UnRegisterClassImplCategories(kClass, 2, both), S_OK);
    // Accepts either outcome: the whole CLSID table is gone, or it remains without this class. The
    // table is tested first so that the second lookup runs only when it exists.
    EXPECT_FALSE(Content().contains("CLSID") && Content()["CLSID"].contains(id));
    EXPECT_EQ(manager->UnRegisterClassImplCategories(kClass, 2, both), S_OK);
    // Removing the class's memberships leaves the category itself and its description, stored
    // under the decimal locale.
    EXPECT_EQ(Content()["ComponentCategories"][StringFromGUID(CATID_SafeForScripting)]["1033"],
              "Controls safely scriptable!");
    manager->Release();
}

// Creation fails at three successive stages, each with its own code: no entry for the class, an
// entry whose file is missing, and a file that loads but does not serve as a module.
TEST_F(RegistryTest, CreatingAClassWhoseModuleCannotServeIt) {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    // Registration succeeds although the file does not exist; the path matters only at creation.
    ASSERT_TRUE(
        AfxOleRegisterPropertyPageClass((folder / "missing.so").c_str(), kClass, "", "T", 0));
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CO_E_DLLNOTFOUND);
    // A shared library that is no module: the C library.
    const std::string libc =
        GetModuleFileName(reinterpret_cast<const void*>(&gnu_get_libc_version));
    // Guards the last case: if the address had resolved to another file, such as the test program,
    // the result would say nothing about the C library.
    ASSERT_NE(libc.find("libc"), std::string::npos) << libc;
    ASSERT_TRUE(AfxOleRegisterPropertyPageClass(libc.c_str(), kClass, "", "T", 0));
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              CO_E_ERRORINDLL);
    EXPECT_EQ(object, nullptr);
}

TEST(ServerModule, TheProgramItselfIsNamedByItsFile) {
    char own[4096];
    // readlink adds no terminator, so one byte is kept free for it.
    const ssize_t length = readlink("/proc/self/exe", own, sizeof own - 1);
    ASSERT_GT(length, 0);
    own[length] = '\0';
    // Static, so that its address lies in the program's image; a local's address would be on the
    // stack and belong to no module.
    static int marker = 0;
    EXPECT_EQ(GetModuleFileName(&marker), own);
}

}  // namespace
