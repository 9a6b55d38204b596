// A host that links the shared module libtarvo.so, as a C++ host does, but knows the
// control only by its ProgID: after `tarvo regsvr` it creates the control from the
// registry (which names this same module), scripts it, pumps its window from its own loop
// and shows its dialogs; after `tarvo unregsvr` the ProgID is unknown again.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "module/module_entry.h"
#include "platform/com/ole_control.h"
#include "platform/ui/presenter.h"
#include "platform/window/window.h"
#include "tarvo/hqm_audio_events.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarvo = TARVO_APPS_DIR "/tarvo/tarvo";

// The exit status of `tarvo <verb>` with this process's environment.
int RunTarvo(const char* verb) {
    std::vector<std::string> args = {kTarvo, verb};
    std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, kTarvo, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Sink : public CHQMAudioEventSink {
  public:
    void HQMEvent(LONG EventID, LONG, LONG, const char*) override { events.push_back(EventID); }
    std::vector<LONG> events;
};

class DialogRecorder : public Presenter {
  public:
    int ShowMessageBox(const std::string&, const std::string&, UINT) override { return IDOK; }
    void ShowDialog(const std::string& name, const std::string& text) override {
        shown.push_back(name + ": " + text.substr(0, text.find('\n')));
    }
    std::vector<std::string> shown;
};

class RegistryHost : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/tarvo-registry-host-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        setenv("TARVO_REGISTRY", (folder / "registry.json").c_str(), 1);
        SetPresenter(&dialogs);
    }
    void TearDown() override {
        SetPresenter(nullptr);
        unsetenv("TARVO_REGISTRY");
        fs::remove_all(folder);
    }

    fs::path folder;
    DialogRecorder dialogs;
};

template <class Interface>
Interface* Query(IUnknown* object, REFIID iid) {
    void* found = nullptr;
    EXPECT_EQ(object->QueryInterface(iid, &found), S_OK);
    return static_cast<Interface*>(found);
}

TEST_F(RegistryHost, CreatesTheControlByProgIdAfterRegsvrAndHostsIt) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID("HQMAudio_v7000", &clsid), CO_E_CLASSSTRING);
    ASSERT_EQ(RunTarvo("regsvr"), 0);
    ASSERT_EQ(CLSIDFromProgID("HQMAudio_v7000", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TarvoCtrl);
    void* object = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object), S_OK);
    auto* control = static_cast<IDispatch*>(object);

    // Scripted by name, as a script host does.
    DISPID dispid = 0;
    ASSERT_EQ(control->GetIDsOfNames("IPAddress", &dispid), S_OK);
    DISPPARAMS value{{VariantFromText("10.1.2.3")}};
    EXPECT_EQ(control->Invoke(dispid, DISPATCH_PROPERTYPUT, &value, nullptr, nullptr), S_OK);
    VARIANT read;
    read.vt = VT_BSTR;
    EXPECT_EQ(control->Invoke(dispid, DISPATCH_PROPERTYGET, nullptr, &read, nullptr), S_OK);
    EXPECT_EQ(read.bstrVal, "10.1.2.3");

    // Its notifications reach its events through this host's pump.
    auto* container = Query<IConnectionPointContainer>(control, IID_IConnectionPointContainer);
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(IID__DHQMAudioEvents, &point), S_OK);
    container->Release();
    auto* sink = new Sink;
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
    auto* window = Query<IOleWindow>(control, IID_IOleWindow);
    HWND handle = nullptr;
    ASSERT_EQ(window->GetWindow(&handle), S_OK);
    window->Release();
    EXPECT_TRUE(PostMessage(handle, 121, 0, 0));  // no recordings: HQMEvent 10
    PumpWaitingMessages();
    EXPECT_EQ(sink->events, std::vector<LONG>{10});

    // Its dialogs reach this host's presenter; the property page comes from the registry.
    auto* typed = Query<_DHQMAudio>(control, IID__DHQMAudio);
    typed->AboutBox();
    typed->Release();
    auto* embedded = Query<IOleObject>(control, IID_IOleObject);
    EXPECT_EQ(embedded->DoVerb(OLEIVERB_PROPERTIES), S_OK);
    embedded->Release();
    EXPECT_EQ(dialogs.shown,
              (std::vector<std::string>{"about: About Tarvo Control (260 x 55 dialog units)",
                                        "properties: HQMAudio Control Properties"}));

    EXPECT_TRUE(DestroyWindow(handle));
    point->Unadvise(cookie);
    point->Release();
    sink->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    control->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(RegistryHost, AfterUnregsvrTheProgIdIsUnknownAgain) {
    ASSERT_EQ(RunTarvo("regsvr"), 0);
    ASSERT_EQ(RunTarvo("unregsvr"), 0);
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID("HQMAudio_v7000", &clsid), CO_E_CLASSSTRING);
    void* object = nullptr;
    EXPECT_EQ(
        CoCreateInstance(CLSID_TarvoCtrl, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &object),
        REGDB_E_CLASSNOTREG);
}

}  // namespace
