// Memory per control: how much the resident set of this process grows for each control added
// to it, with N controls in one process, each in one of three states:
//   idle      created, its window pumped, nothing asked of it;
//   playing   playing one stream of HQM remote playback from tarvo-server on loopback through
//             the `null` sound device (a control that plays remote audio and never captured);
//   talked    as playing, after a second of talk-back from a `tone:440` microphone that ended.
// One warm-up control in the same state comes first, so that what a process sets up once (the
// codec drivers, the allocator's per-thread arenas) is not counted against the N.
//
//   build/bench/control_memory_bench --benchmark_counters_tabular=true
//
// Counters: kB_per_control, (resident set with the N controls - before them) / N in kB of
// 1000 bytes, read from /proc/self/statm (after malloc_trim) while all N play; ctrl_KiB, sizeof(CTarvoCtrl);
// playing, the controls that reported playback started (HQMEvent 12) when it was read.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/tarvo_ctrl.h"
#include "platform/window/window.h"
#include "tarvo/hqm_audio_events.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-pw";
enum Mode { kIdle = 0, kPlaying = 1, kTalked = 2 };

// The tarvo-server of the same build (build/apps/tarvo-server/).
std::string ServerPath() {
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder(self, length > 0 ? static_cast<size_t>(length) : 0);
    return folder.substr(0, folder.rfind('/')) + "/../apps/tarvo-server/tarvo-server";
}

// tarvo-server with HQM and talk-back on ports of its choosing, its log in a file.
class Server {
  public:
    explicit Server(int users) {
        logPath = "/tmp/control_memory_bench_" + std::to_string(getpid()) + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args = {ServerPath(),         "--listen",    "127.0.0.1:0",
                                         "--talkback",         "127.0.0.1:0", "--users",
                                         std::to_string(users)};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::string password = std::string("TARVO_PASSWORD=") + kPassword;
        char* envp[] = {password.data(), nullptr};
        posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp);
        posix_spawn_file_actions_destroy(&actions);
        const std::regex hqm("HQM listening on 127\\.0\\.0\\.1:([0-9]+)");
        const std::regex talkback("talk-back listening on 127\\.0\\.0\\.1:([0-9]+)");
        for (int i = 0; i < 500 && (port == 0 || talkbackPort == 0); ++i) {
            std::ifstream log(logPath);
            std::stringstream text;
            text << log.rdbuf();
            const std::string content = text.str();
            std::smatch match;
            if (std::regex_search(content, match, hqm)) {
                port = std::stoi(match[1]);
            }
            if (std::regex_search(content, match, talkback)) {
                talkbackPort = std::stoi(match[1]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Server() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::remove(logPath.c_str());
    }

    int port = 0;
    int talkbackPort = 0;

  private:
    pid_t pid = -1;
    std::string logPath;
};

// The resident set once the allocator has given its free pages back, so that memory a
// previous run freed is not mistaken for memory in use, nor reused memory for none.
size_t ResidentBytes() {
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    size_t size = 0;
    size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

class Sink : public CHQMAudioEventSink {
  public:
    void HQMEvent(LONG EventID, LONG, LONG, const char*) override {
        started = started || EventID == 12;
    }
    bool started = false;
};

// One control on this thread with its sink; torn down as a host does it.
struct HostedControl {
    explicit HostedControl(int index) : index(index) {
        control->SetOutputDevice(SoundDeviceChoice::Null());
        control->SetCaptureDevice(SoundDeviceChoice::Tone(440));
        control->FindConnectionPoint(IID__DHQMAudioEvents, &point);
        point->Advise(sink, &cookie);
    }
    ~HostedControl() {
        control->AudioRecStop();
        control->HQMDisconnect();
        PumpWaitingMessages();
        DestroyWindow(control->GetSafeHwnd());
        point->Unadvise(cookie);
        point->Release();
        sink->Release();
        control->Release();
    }
    HostedControl(const HostedControl&) = delete;
    HostedControl& operator=(const HostedControl&) = delete;

    void StartTalkback(const Server& server) {
        control->SetIPAddress("127.0.0.1");
        control->SetdataPort(std::to_string(server.talkbackPort).c_str());
        PostMessage(control->GetSafeHwnd(), 106, 0, 0);
    }

    // 50 s of a recording of its own: an hour of the generated recordings for each control.
    void StartPlaying(const Server& server) {
        char start[16];
        char end[16];
        std::snprintf(start, sizeof start, "%02d0000", index % 24);
        std::snprintf(end, sizeof end, "%02d0050", index % 24);
        control->SetSVRVer(7000);
        control->HQMConnect("127.0.0.1", "admin", kPassword, server.port);
        control->HQMPlay("20240229", start, end, 1, 0, control->hqmAccess);
    }

    const int index;
    CTarvoCtrl* control = new CTarvoCtrl;
    Sink* sink = new Sink;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
};

void Pump(std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        PumpMessages(20);
    }
}

// Brings `controls` to the mode's state: a second of talk-back that ends, then playback
// until each reported it started (or 30 s passed).
int Prepare(std::vector<HostedControl*>& controls, Mode mode, const Server& server) {
    if (mode == kTalked) {
        for (HostedControl* hosted : controls) {
            hosted->StartTalkback(server);
        }
        Pump(std::chrono::seconds(1));
        for (HostedControl* hosted : controls) {
            hosted->control->AudioRecStop();
        }
    }
    if (mode == kIdle) {
        Pump(std::chrono::milliseconds(200));
        return 0;
    }
    for (HostedControl* hosted : controls) {
        hosted->StartPlaying(server);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    int playing = 0;
    while (Clock::now() < deadline) {
        PumpMessages(20);
        playing = 0;
        for (HostedControl* hosted : controls) {
            playing += hosted->sink->started ? 1 : 0;
        }
        if (playing == static_cast<int>(controls.size())) {
            break;
        }
    }
    // A few refills on every stream, so that every page playing touches is counted.
    Pump(std::chrono::milliseconds(500));
    return playing;
}

void BM_ControlMemory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const auto mode = static_cast<Mode>(state.range(1));
    for (auto _ : state) {
        Server server(count + 2);
        if (server.port == 0 || server.talkbackPort == 0) {
            state.SkipWithError("tarvo-server did not start");
            return;
        }
        std::vector<HostedControl*> warmUp = {new HostedControl(23)};
        Prepare(warmUp, mode, server);
        const size_t before = ResidentBytes();
        std::vector<HostedControl*> controls;
        for (int i = 0; i < count; ++i) {
            controls.push_back(new HostedControl(i));
        }
        const int playing = Prepare(controls, mode, server);
        const size_t after = ResidentBytes();
        for (HostedControl* hosted : controls) {
            delete hosted;
        }
        delete warmUp.front();
        state.counters["kB_per_control"] =
            (static_cast<double>(after) - static_cast<double>(before)) / count / 1000.0;
        state.counters["ctrl_KiB"] = sizeof(CTarvoCtrl) / 1024.0;
        state.counters["playing"] = playing;
    }
}

BENCHMARK(BM_ControlMemory)
    ->ArgNames({"controls", "mode"})
    ->ArgsProduct({{16, 64}, {kIdle, kPlaying, kTalked}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
