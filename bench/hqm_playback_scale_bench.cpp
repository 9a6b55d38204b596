// HQM remote playback at scale: N controls in this process, each with its own HQM link to
// one tarvo-server on loopback, each playing a different stretch of the server's generated
// recordings in real time through the `null` sound device. The host's thread pumps every
// control's window, as one host embedding N controls would.
//
//   build/bench/hqm_playback_scale_bench --benchmark_counters_tabular=true
//   TARVO_BENCH_SECONDS=4 build/bench/hqm_playback_scale_bench --benchmark_filter=/16
//
// Counters: cpu_ms_per_stream_s, the CPU time of this process and of the server together
// per second of audio streamed; late_pct, the share of refills that came after the play
// cursor had re-entered the half being refilled (that half then plays stale audio);
// lag_mean_ms and lag_max_ms, how far the play cursor had moved past the half's end when its
// refill began (0 is on time; 125 ms and more is late); started, the streams that reported
// playback started (HQMEvent 12); ended, those that got their end of data (HQMEvent 13).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/tarvo_ctrl.h"
#include "platform/window/window.h"
#include "tarvo/hqm_audio_events.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-pw";
constexpr DWORD kBufferBytes = 4000;  // two halves of 2000-byte blocks
constexpr double kBytesPerMs = 16.0;

// TARVO_SERVER, or the tarvo-server of the same build (build/apps/tarvo-server/).
std::string ServerPath() {
    const char* path = std::getenv("TARVO_SERVER");
    if (path != nullptr && *path != '\0') {
        return path;
    }
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder(self, length > 0 ? static_cast<size_t>(length) : 0);
    folder = folder.substr(0, folder.rfind('/'));
    return folder + "/../apps/tarvo-server/tarvo-server";
}

int StreamSeconds() {
    const char* text = std::getenv("TARVO_BENCH_SECONDS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 8;
}

// One control's measurements, written by its playback thread and its event sink.
struct StreamStats {
    std::atomic<uint64_t> refills{0};
    std::atomic<uint64_t> late{0};
    std::atomic<uint64_t> lagSumBytes{0};
    std::atomic<uint32_t> lagMaxBytes{0};
    bool started = false;
    bool ended = false;

    static void Observe(void* context, int half, DWORD playCursor, DWORD) {
        auto* stats = static_cast<StreamStats*>(context);
        const DWORD due = (static_cast<DWORD>(half) + 1) * (kBufferBytes / 2) % kBufferBytes;
        const DWORD lag = (playCursor + kBufferBytes - due) % kBufferBytes;
        stats->refills.fetch_add(1, std::memory_order_relaxed);
        stats->lagSumBytes.fetch_add(lag, std::memory_order_relaxed);
        if (lag >= kBufferBytes / 2) {
            stats->late.fetch_add(1, std::memory_order_relaxed);
        }
        uint32_t seen = stats->lagMaxBytes.load(std::memory_order_relaxed);
        while (lag > seen && !stats->lagMaxBytes.compare_exchange_weak(seen, lag)) {
        }
    }
};

class Sink : public CHQMAudioEventSink {
  public:
    explicit Sink(StreamStats& stats) : stats(stats) {}
    void HQMEvent(LONG EventID, LONG, LONG, const char*) override {
        stats.started = stats.started || EventID == 12;
        stats.ended = stats.ended || EventID == 13;
    }

  private:
    StreamStats& stats;
};

class ServerProcess {
  public:
    explicit ServerProcess(int users) {
        logPath = "/tmp/hqm_playback_scale_bench_" + std::to_string(getpid()) + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> args = {
            ServerPath(), "--listen", "127.0.0.1:0", "--users", std::to_string(users),
            "--codec",    "1"};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> environment = {std::string("TARVO_PASSWORD=") + kPassword};
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const std::string server = ServerPath();
        posix_spawn(&pid, server.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        const std::regex listening("HQM listening on 127\\.0\\.0\\.1:([0-9]+)");
        for (int i = 0; i < 500 && port == 0; ++i) {
            std::ifstream log(logPath);
            std::stringstream text;
            text << log.rdbuf();
            std::smatch match;
            const std::string content = text.str();
            if (std::regex_search(content, match, listening)) {
                port = std::stoi(match[1]);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    // Stops the server; returns the CPU seconds it used.
    double Stop() {
        rusage usage{};
        ::kill(pid, SIGTERM);
        int status = 0;
        ::wait4(pid, &status, 0, &usage);
        std::remove(logPath.c_str());
        return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }

    int port = 0;

  private:
    pid_t pid = -1;
    std::string logPath;
};

double SelfCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string TimeText(int seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d%02d%02d", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

void BM_HQMPlaybackScale(benchmark::State& state) {
    const int streams = static_cast<int>(state.range(0));
    const int seconds = StreamSeconds();
    for (auto _ : state) {
        ServerProcess server(streams + 1);
        if (server.port == 0) {
            state.SkipWithError("tarvo-server did not start");
            return;
        }
        std::vector<std::unique_ptr<StreamStats>> stats;
        std::vector<CTarvoCtrl*> controls;
        std::vector<Sink*> sinks;
        std::vector<std::pair<IConnectionPoint*, DWORD>> points;
        const double cpuBefore = SelfCpuSeconds();
        for (int i = 0; i < streams; ++i) {
            stats.push_back(std::make_unique<StreamStats>());
            auto* control = new CTarvoCtrl;
            control->SetOutputDevice(SoundDeviceChoice::Null());
            control->hqmEngine.SetRefillObserver(StreamStats::Observe, stats.back().get());
            IConnectionPoint* point = nullptr;
            DWORD cookie = 0;
            control->FindConnectionPoint(IID__DHQMAudioEvents, &point);
            auto* sink = new Sink(*stats.back());
            point->Advise(sink, &cookie);
            points.emplace_back(point, cookie);
            sinks.push_back(sink);
            control->SetSVRVer(7000);
            control->HQMConnect("127.0.0.1", "admin", kPassword, server.port);
            // A different stretch for every stream: its hour and its start in the recording.
            const int start = (i / 24) % (60 - seconds) + 3600 * (i % 24);
            control->HQMPlay("20240229", TimeText(start).c_str(),
                             TimeText(start + seconds - 1).c_str(), 1, 0, control->hqmAccess);
            controls.push_back(control);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(seconds + 30);
        for (;;) {
            PumpMessages(50);
            int ended = 0;
            for (const auto& s : stats) {
                ended += s->ended ? 1 : 0;
            }
            if (ended == streams || Clock::now() > deadline) {
                break;
            }
        }
        const double clientCpu = SelfCpuSeconds() - cpuBefore;
        for (size_t i = 0; i < controls.size(); ++i) {
            controls[i]->HQMDisconnect();
            PumpWaitingMessages();
            DestroyWindow(controls[i]->GetSafeHwnd());
            points[i].first->Unadvise(points[i].second);
            points[i].first->Release();
            sinks[i]->Release();
            controls[i]->Release();
        }
        const double serverCpu = server.Stop();

        uint64_t refills = 0, late = 0, lagSum = 0;
        uint32_t lagMax = 0;
        int started = 0, ended = 0;
        for (const auto& s : stats) {
            refills += s->refills;
            late += s->late;
            lagSum += s->lagSumBytes;
            lagMax = std::max(lagMax, s->lagMaxBytes.load());
            started += s->started ? 1 : 0;
            ended += s->ended ? 1 : 0;
        }
        const double streamSeconds = static_cast<double>(streams) * seconds;
        state.counters["cpu_ms_per_stream_s"] = 1000.0 * (clientCpu + serverCpu) / streamSeconds;
        state.counters["client_cpu_ms_per_stream_s"] = 1000.0 * clientCpu / streamSeconds;
        state.counters["late_pct"] = refills > 0 ? 100.0 * late / refills : 0;
        state.counters["lag_mean_ms"] = refills > 0 ? lagSum / kBytesPerMs / refills : 0;
        state.counters["lag_max_ms"] = lagMax / kBytesPerMs;
        state.counters["started"] = started;
        state.counters["ended"] = ended;
    }
}

BENCHMARK(BM_HQMPlaybackScale)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
