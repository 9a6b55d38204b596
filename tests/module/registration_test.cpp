// Self-registration into a registry file of the test's own: what DllRegisterServer records,
// that registering twice leaves one registration, what DllUnregisterServer leaves, and the
// failures a user meets.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "module/component_category.h"
#include "module/module_entry.h"
#include "platform/com/class_registration.h"
#include "platform/com/registry.h"
#include "platform/com/server_module.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests run self-registration against a JSON registry in a fresh temporary folder and then
// read that file back. The fixture names the file through the TARVO_REGISTRY environment variable,
// which must be set before a registration call and is shared by the whole process. Claims about
// content go through Content, which parses the file; claims that nothing changed compare the raw
// text from ReadText.
constexpr const char* kControl = "{6D1C4A52-2F0B-4E8A-9C37-51A80E447B10}";
constexpr const char* kPage = "{6D1C4A55-2F0B-4E8A-9C37-51A80E447B10}";
constexpr const char* kLibrary = "{6D1C4A51-2F0B-4E8A-9C37-51A80E447B10}";
constexpr const char* kSafeForScripting = "{7DD95801-9882-11CF-9FA9-00AA006C42C4}";
constexpr const char* kSafeForInitializing = "{7DD95802-9882-11CF-9FA9-00AA006C42C4}";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class Registration : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/tarvo-registration-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable array, and name is the real
        // folder only after the call.
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        // The config folder is not created here, so a successful registration has to create it as
        // well as the file.
        registry = folder / "config" / "registry.json";
        setenv("TARVO_REGISTRY", registry.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TARVO_REGISTRY");
        fs::remove_all(folder);
    }
    // Parses the file anew at each call, so a result taken earlier does not follow later changes.
    // A missing or malformed file throws, which fails the test.
    json Content() { return json::parse(ReadText(registry)); }

    fs::path folder;
    fs::path registry;
};

TEST_F(Registration, RecordsTheTypeLibraryBothClassesAndTheCategories) {
    ASSERT_EQ(DllRegisterServer(), S_OK);
    const json content = Content();
    // Linked into this test, the module is the test program itself.
    const std::string module = GetModuleFileName(reinterpret_cast<const void*>(&DllRegisterServer));
    ASSERT_FALSE(module.empty());

    const json& library = content["TypeLib"][kLibrary]["1.0"];
    EXPECT_EQ(library["name"], "HQMAUDIOLib");
    EXPECT_EQ(library["helpString"], "HQMAudio_7000");
    EXPECT_EQ(library["helpFile"], "Tarvo.hlp");
    // A braced pair that starts with a string becomes a JSON object, so exactly one locale is
    // expected: {"1033": module}.
    EXPECT_EQ(library["locales"], (json{{"1033", module}}));
    EXPECT_EQ(content["Interface"].size(), 2u);

    const json& control = content["CLSID"][kControl];
    EXPECT_EQ(control["progId"], "HQMAudio_v7000");
    EXPECT_EQ(control["name"], "HQMAudio Control");
    EXPECT_EQ(control["miscStatus"], 0x20191);
    EXPECT_EQ(control["threadingModel"], "Apartment");
    EXPECT_EQ(control["inprocServer"], module);
    EXPECT_EQ(control["typeLib"], kLibrary);
    EXPECT_EQ(control["version"], "1.0");
    EXPECT_EQ(control["toolboxBitmap"], module + ", 1");
    // Two plain strings become a JSON array instead, and array comparison depends on order:
    // initializing first, then scripting.
    EXPECT_EQ(control["implementedCategories"], (json{kSafeForInitializing, kSafeForScripting}));
    EXPECT_EQ(content["ProgID"]["HQMAudio_v7000"]["clsid"], kControl);

    const json& page = content["CLSID"][kPage];
    EXPECT_EQ(page["progId"], "TARVO.TarvoPropPage.1");
    EXPECT_EQ(page["name"], "Tarvo Property Page");
    EXPECT_EQ(page["inprocServer"], module);
    EXPECT_FALSE(page.contains("implementedCategories"));

    EXPECT_EQ(content["ComponentCategories"],
              (json{{kSafeForInitializing,
                     {{"1033", "Controls safely initializable from persistent data!"}}},
                    {kSafeForScripting, {{"1033", "Controls safely scriptable!"}}}}));

    // The lookup takes two steps, ProgID to class id and class id to library path, so the second
    // call relies on found from the first.
    CLSID found{};
    EXPECT_EQ(FindRegisteredProgID("hqmaudio_V7000", &found), S_OK);  // any case
    std::string server;
    EXPECT_EQ(FindRegisteredServer(found, &server), S_OK);
    EXPECT_EQ(server, module);
}

TEST_F(Registration, RegisteringTwiceLeavesOneRegistration) {
    ASSERT_EQ(DllRegisterServer(), S_OK);
    // Comparing the text, not the parsed content, also catches a second run that only reorders or
    // reformats the file.
    const std::string once = ReadText(registry);
    ASSERT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(ReadText(registry), once);
    // Nothing but the registry and its lock file is left behind.
    size_t files = 0;
    // The name check rejects strangers and the count of two proves that both expected files exist.
    for (const auto& entry : fs::directory_iterator(registry.parent_path())) {
        EXPECT_TRUE(entry.path() == registry ||
                    entry.path().string() == registry.string() + ".lock")
            << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 2u);
}

TEST_F(Registration, UnregisteringLeavesBothCategoriesWithoutTheControl) {
    ASSERT_EQ(DllRegisterServer(), S_OK);
    // Entries of other modules stay as they are.
    ASSERT_EQ(UpdateRegistry([](json& content) {
                  content["CLSID"]["{00000000-0000-0000-0000-000000000001}"]["name"] = "other";
                  return S_OK;
              }),
              S_OK);
    ASSERT_EQ(DllUnregisterServer(), S_OK);
    const json content = Content();
    EXPECT_EQ(content["ComponentCategories"].size(), 2u);
    EXPECT_FALSE(content.contains("TypeLib"));
    EXPECT_FALSE(content.contains("Interface"));
    EXPECT_FALSE(content.contains("ProgID"));
    // Equality with a single entry shows both that the control and page classes are gone and that
    // the foreign one is intact.
    EXPECT_EQ(content["CLSID"],
              (json{{"{00000000-0000-0000-0000-000000000001}", {{"name", "other"}}}}));
    for (const auto& [id, entry] : content["CLSID"].items()) {
        EXPECT_FALSE(entry.contains("implementedCategories")) << id;
    }
    CLSID found{};
    EXPECT_EQ(FindRegisteredProgID("HQMAudio_v7000", &found), CO_E_CLASSSTRING);

    // A second unregistration finds no type library to remove and changes nothing.
    const std::string after = ReadText(registry);
    EXPECT_EQ(DllUnregisterServer(), SELFREG_E_TYPELIB);
    EXPECT_EQ(ReadText(registry), after);
}

TEST_F(Registration, AnUnwritableRegistryFailsAtTheTypeLibrary) {
    // The tests may run as root, whom file modes do not stop: the registry's folder is a
    // regular file instead, which nobody can create a file in.
    const fs::path blocker = folder / "blocker";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // registration calls run.
    std::ofstream(blocker) << "not a folder";
    setenv("TARVO_REGISTRY", (blocker / "registry.json").c_str(), 1);
    EXPECT_EQ(DllRegisterServer(), SELFREG_E_TYPELIB);
    EXPECT_EQ(DllUnregisterServer(), SELFREG_E_TYPELIB);
    EXPECT_EQ(ReadText(blocker), "not a folder");
}

TEST_F(Registration, ARegistryThatIsNotJsonIsLeftAlone) {
    // The file is written by hand here, so its folder must be made first.
    fs::create_directories(registry.parent_path());
    std::ofstream(registry) << "{\"CLSID\": [unfinished";
    EXPECT_EQ(DllRegisterServer(), SELFREG_E_TYPELIB);
    EXPECT_EQ(ReadText(registry), "{\"CLSID\": [unfinished");
}

TEST_F(Registration, CategoryDescriptionsAreCutTo127Characters) {
    const std::string longText(200, 'x');
    // The fields print as zero-padded hexadecimal: 0x1 becomes 0001, bytes 1 and 2 form the fourth
    // group, and the other six form the last.
    const CATID category = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(CreateComponentCategory(category, longText.c_str()), S_OK);
    EXPECT_EQ(Content()["ComponentCategories"]["{12345678-0001-0002-0102-030405060708}"]["1033"],
              std::string(127, 'x'));
}

}  // namespace
