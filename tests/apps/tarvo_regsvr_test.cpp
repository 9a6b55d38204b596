// tarvo regsvr and tarvo unregsvr as a user runs them, each against a registry file of the
// test's own: what they say, what they leave in the registry, the failures a user meets,
// and a host (this test, which holds its own copy of the system) that creates the control
// from the registry afterwards, so that the registered module is loaded into it.

#include <stdio.h>
#include <unistd.h>

#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/com/registry.h"
#include "platform/com/server_module.h"
#include "tarvo/tarvo.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kModule = TARVO_APPS_DIR "/tarvo/libtarvo.so";

std::string ReadText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class RegsvrTest : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/tarvo-regsvr-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        registry = folder / "config" / "tarvo" / "registry.json";
        setenv("TARVO_REGISTRY", registry.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TARVO_REGISTRY");
        fs::remove_all(folder);
    }

    // Runs `tarvo ARGS...` with this process's environment.
    Finished Tarvo(std::vector<std::string> args) {
        return RunToEnd(kTarvoProgram, std::move(args));
    }

    json Content() { return json::parse(ReadText(registry)); }

    fs::path folder;
    fs::path registry;
};

TEST_F(RegsvrTest, HelpNamesTheDefaultModuleTheRegistryAndExamples) {
    for (const char* verb : {"regsvr", "unregsvr"}) {
        const Finished help = Tarvo({verb, "--help"});
        EXPECT_EQ(help.status, 0) << verb;
        EXPECT_NE(help.out.find("libtarvo.so in the folder of the tarvo command"),
                  std::string::npos)
            << help.out;
        EXPECT_NE(help.out.find("TARVO_REGISTRY"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("Examples:\n  tarvo " + std::string(verb)), std::string::npos)
            << help.out;
    }
}

// Run a command; its standard output.
std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, got);
    }
    pclose(pipe);
    return text;
}

TEST(Module, ExportsItsEntryPointsByTheirCNamesAndCarriesItsVersion) {
    const std::string symbols = Output(std::string("nm -D --defined-only ") + kModule);
    for (const char* entry :
         {"DllRegisterServer", "DllUnregisterServer", "DllGetClassObject", "DllCanUnloadNow"}) {
        EXPECT_NE(symbols.find(std::string(" T ") + entry + "\n"), std::string::npos) << entry;
    }
    const std::string version = Output(std::string("readelf -p .tarvo.version ") + kModule);
    for (const char* entry : {"FileVersion=7.0.0.0", "ProductVersion=7.0.0.0",
                              "FileDescription=HQMAudio ActiveX Control Module",
                              "InternalName=Tarvo", "OriginalFilename=HQMAudio.OCX"}) {
        EXPECT_NE(version.find(entry), std::string::npos) << version;
    }
}

TEST_F(RegsvrTest, RegistersOnceUnregistersAndSaysSo) {
    const Finished first = Tarvo({"regsvr"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string module = fs::canonical(kModule).string();
    EXPECT_EQ(first.out,
              "tarvo regsvr: DllRegisterServer in " + module +
                  " succeeded: the module is registered\n  registry: " + registry.string() + "\n");
    EXPECT_EQ(Content()["CLSID"]["{6D1C4A52-2F0B-4E8A-9C37-51A80E447B10}"]["inprocServer"], module);
    const std::string once = ReadText(registry);
    ASSERT_EQ(Tarvo({"regsvr", kModule}).status, 0);
    EXPECT_EQ(ReadText(registry), once);

    const Finished removed = Tarvo({"unregsvr"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_NE(removed.out.find("DllUnregisterServer in " + module + " succeeded"),
              std::string::npos)
        << removed.out;
    const json content = Content();
    EXPECT_EQ(content["ComponentCategories"].size(), 2u);
    EXPECT_FALSE(content.contains("CLSID"));

    const Finished again = Tarvo({"unregsvr"});
    EXPECT_EQ(again.status, 5);
    EXPECT_NE(again.err.find("DllUnregisterServer in " + module + " failed: 0x80040200"),
              std::string::npos)
        << again.err;
}

TEST_F(RegsvrTest, AnUnwritableRegistryGivesTheResultAndWhy) {
    // The tests may run as root, whom file modes do not stop: the registry's folder is a
    // regular file instead, which nobody can create a file in.
    const fs::path blocker = folder / "blocker";
    std::ofstream(blocker) << "x";
    const fs::path below = blocker / "tarvo" / "registry.json";
    setenv("TARVO_REGISTRY", below.c_str(), 1);
    const Finished run = Tarvo({"regsvr"});
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("failed: 0x80040200, the type library could not be registered"),
              std::string::npos)
        << run.err;
    EXPECT_NE(
        run.err.find("registry: " + below.string() + " (" + blocker.string() + " is not a folder)"),
        std::string::npos)
        << run.err;
}

TEST_F(RegsvrTest, ModulesThatCannotBeRegistered) {
    const fs::path text = folder / "notes.txt";
    std::ofstream(text) << "not a module";
    const std::string libc =
        GetModuleFileName(reinterpret_cast<const void*>(&gnu_get_libc_version));
    const struct {
        std::string module;
        int status;
        std::string says;
    } cases[] = {
        {(folder / "missing.so").string(), 3, "cannot load"},
        {text.string(), 3, "cannot load " + text.string()},
        {libc, 4, "has no entry point DllRegisterServer"},
    };
    for (const auto& each : cases) {
        const Finished run = Tarvo({"regsvr", each.module});
        EXPECT_EQ(run.status, each.status) << each.module;
        EXPECT_NE(run.err.find(each.says), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists(registry));
}

TEST_F(RegsvrTest, AfterRegsvrAHostCreatesTheControlFromTheRegisteredModule) {
    ASSERT_EQ(Tarvo({"regsvr"}).status, 0);
    // This process links the system itself but registered nothing in its own class table:
    // the ProgID and the class come from the registry, the control from the module.
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID("HQMAudio_v7000", &clsid), S_OK);
    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__DHQMAudio, &object),
              S_OK);
    auto* control = static_cast<_DHQMAudio*>(object);
    const void* code = *reinterpret_cast<void* const*>(control);  // its table of functions
    EXPECT_EQ(GetModuleFileName(code), fs::canonical(kModule).string());
    EXPECT_EQ(control->SetSVRVer(7000), 0);
    control->SetUserName("operator");
    EXPECT_EQ(control->GetUserName(), "operator");
    EXPECT_EQ(control->HQMDisconnect(), 0);
    control->Release();
}

}  // namespace
