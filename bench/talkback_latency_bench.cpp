// How long a captured block takes to reach the server: from the capture notification (the
// capture thread's wake-up at the end of a block, seen as its "Total Capture sound data
// size" debug text, just before the block is encoded) to the end of the send of its chunk
// (the moment a loopback server in this process has read the chunk's last byte). The
// control runs as a host runs it, created through its class factory, talk-back started by
// message 106, capturing a 440 Hz tone in the framed variant (a block every 120 ms), once
// per compression type code that can be encoded.
//
//   build/bench/talkback_latency_bench --benchmark_counters_tabular=true
//   TARVO_BENCH_SECONDS=5 build/bench/talkback_latency_bench   (a shorter run)
//
// Counters, in milliseconds: median, p99 and max latency; `chunks` counts the chunks
// measured and `late` those that waited one wake-up or more (over 60 ms). The time includes
// encoding the block, waking the talk-back thread and both sends. The talk-back thread sends
// at most one chunk per wake-up, so when a region wraps round the capture ring and gives two
// chunks, one of them waits for the next wake-up, and every later chunk with it: the
// latency steps up by a block (120 ms) at each such region, until the backlog rule drops
// chunks.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/latency_report.h"
#include "platform/debug/debug_output.h"
#include "platform/window/window.h"
#include "talkback/talkback_messages.h"
#include "tarvo/tarvo.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRegionText = "Total Capture sound data size=";

int RunSeconds() {
    const char* value = std::getenv("TARVO_BENCH_SECONDS");
    const int seconds = value != nullptr ? std::atoi(value) : 0;
    return seconds > 0 ? seconds : 20;
}

// The two clock readings of a region, the sink's and the capture thread's, lie this close.
constexpr int64_t kPairingSlack = 20;

int64_t StampMilliseconds(const SYSTEMTIME& stamp) {
    FILETIME time = 0;
    SystemTimeToFileTime(&stamp, &time);
    return static_cast<int64_t>(time / kFileTimeUnitsPerMillisecond);
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Times recorded on other threads, reserved up front so that recording allocates nothing.
struct Times {
    explicit Times(size_t capacity) : at(capacity), stamps(capacity) {}
    void Add(Clock::time_point time, const SYSTEMTIME* stamp = nullptr) {
        const size_t k = count.load(std::memory_order_relaxed);
        if (k < at.size()) {
            at[k] = time;
            if (stamp != nullptr) {
                stamps[k] = *stamp;
            }
            count.store(k + 1, std::memory_order_release);
        }
    }
    std::vector<Clock::time_point> at;
    std::vector<SYSTEMTIME> stamps;
    std::atomic<size_t> count{0};
};

bool ReadExactly(int fd, BYTE* data, size_t length) {
    while (length > 0) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 5000) <= 0) {
            return false;
        }
        const ssize_t got = ::read(fd, data, length);
        if (got <= 0) {
            return false;
        }
        data += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// A framed talk-back server on loopback that names `code` and stamps every chunk's arrival.
class LoopbackServer {
  public:
    LoopbackServer(int code, Times& arrivals) : code(code), arrivals(arrivals) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        thread = std::thread([this] { Serve(); });
    }
    ~LoopbackServer() {
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
    uint16_t port = 0;

  private:
    void Serve() {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        BYTE opening = 0;
        std::vector<BYTE> greeting(4 + kTalkbackGreetingSize);
        TalkbackWriteLength(std::span<BYTE, 4>(greeting.data(), 4), kTalkbackGreetingSize);
        TalkbackWriteGreeting(
            std::span<BYTE, kTalkbackGreetingSize>(greeting.data() + 4, kTalkbackGreetingSize),
            TalkbackGreeting{code, 0, 0});
        BYTE info[4 + kTalkbackInfoSize];
        if (ReadExactly(fd, &opening, 1) &&
            ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(greeting.size()) &&
            ReadExactly(fd, info, sizeof info)) {
            BYTE field[4];
            std::vector<BYTE> body(kTalkbackChunkBodyMaxSize);
            while (ReadExactly(fd, field, sizeof field)) {
                const DWORD length = TalkbackReadLength(field);
                TalkbackChunk chunk{};
                if (length > body.size() || !ReadExactly(fd, body.data(), length) ||
                    !TalkbackParseChunkBody(std::span<const BYTE>(body.data(), length), &chunk)) {
                    break;
                }
                arrivals.Add(Clock::now(), &chunk.timeStamp);
            }
        }
        ::close(fd);
    }

    const int code;
    Times& arrivals;
    int listener = -1;
    std::thread thread;
};

// The control as a host holds it: its typed interface and its window.
struct HostedControl {
    HostedControl() {
        TarvoRegisterClassObjects();
        CLSID clsid{};
        IDispatch* object = nullptr;
        if (FAILED(CLSIDFromProgID(kTarvoProgId, &clsid)) ||
            FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                    reinterpret_cast<void**>(&object)))) {
            return;
        }
        void* found = nullptr;
        if (SUCCEEDED(object->QueryInterface(IID__DHQMAudio, &found))) {
            control = static_cast<_DHQMAudio*>(found);
        }
        if (SUCCEEDED(object->QueryInterface(IID_IOleWindow, &found))) {
            static_cast<IOleWindow*>(found)->GetWindow(&window);
            static_cast<IUnknown*>(found)->Release();
        }
        object->Release();
    }
    ~HostedControl() {
        if (window != nullptr) {
            DestroyWindow(window);
        }
        if (control != nullptr) {
            control->Release();
        }
    }
    _DHQMAudio* control = nullptr;
    HWND window = nullptr;
};

void BM_CaptureToSent(benchmark::State& state) {
    const int code = static_cast<int>(state.range(0));
    const int seconds = RunSeconds();
    const size_t capacity = static_cast<size_t>(seconds) * 20 + 64;

    for (auto _ : state) {
        Times regions(capacity);
        Times arrivals(capacity);
        // The capture thread reads the clock for the chunk's time stamp right after this
        // text; the same reading here pairs each chunk with its region.
        SetDebugOutputSink([&regions](std::string_view text) {
            if (text.rfind(kRegionText, 0) == 0) {
                const Clock::time_point now = Clock::now();
                SYSTEMTIME stamp{};
                GetSystemTime(&stamp);
                regions.Add(now, &stamp);
            }
        });
        {
            LoopbackServer server(code, arrivals);
            HostedControl hosted;
            if (hosted.control == nullptr || hosted.window == nullptr) {
                SetDebugOutputSink({});
                state.SkipWithError("the control could not be created");
                return;
            }
            const SoundDeviceChoice tone = SoundDeviceChoice::Tone(440);
            TarvoSetSoundDevices(hosted.control, nullptr, &tone);
            hosted.control->SetIPAddress("127.0.0.1");
            hosted.control->SetdataPort(std::to_string(server.port).c_str());
            PostMessage(hosted.window, 106, 0, 0);
            PumpMessages(static_cast<DWORD>(seconds) * 1000);
            hosted.control->AudioRecStop();
            PumpWaitingMessages();
        }
        SetDebugOutputSink({});

        // A region gives one chunk, two when it wraps round the ring (with one time stamp),
        // or none when its encoding gave nothing; each chunk belongs to the region whose
        // clock reading is nearest its time stamp.
        const size_t regionCount = regions.count.load(std::memory_order_acquire);
        const size_t chunkCount = arrivals.count.load(std::memory_order_acquire);
        std::vector<double> latency;
        size_t region = 0;
        for (size_t k = 0; k < chunkCount; ++k) {
            const int64_t stamp = StampMilliseconds(arrivals.stamps[k]);
            while (region + 1 < regionCount &&
                   std::llabs(StampMilliseconds(regions.stamps[region + 1]) - stamp) <=
                       std::llabs(StampMilliseconds(regions.stamps[region]) - stamp)) {
                ++region;
            }
            if (region < regionCount &&
                std::llabs(StampMilliseconds(regions.stamps[region]) - stamp) <= kPairingSlack) {
                latency.push_back(Milliseconds(arrivals.at[k] - regions.at[region]));
            }
        }
        if (latency.empty()) {
            state.SkipWithError("no chunk arrived");
            return;
        }
        state.counters["chunks"] = static_cast<double>(latency.size());
        state.counters["late"] = static_cast<double>(
            std::count_if(latency.begin(), latency.end(), [](double ms) { return ms > 60; }));
        ReportLatency(state, std::move(latency));
        state.SetIterationTime(static_cast<double>(seconds));
    }
}

BENCHMARK(BM_CaptureToSent)
    ->ArgName("code")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
