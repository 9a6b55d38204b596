// How old the captured audio is when the server holds it, over a long talk-back run: from
// the capture thread's wake-up that took a region (seen as its "Total Capture sound data
// size" debug text, just before the region is encoded and stamped) to the moment a loopback
// server in this process has read the last byte of that region's chunk. The control runs as
// a host runs it, created through its class factory, talk-back started by message 106,
// capturing a 440 Hz tone in the framed variant (a wake-up every 120 ms), once per
// compression type code that can be encoded. The server decodes every chunk with a fresh
// decoder of the code's format, as a peer that keeps no state between chunks would.
//
//   TARVO_BENCH_SECONDS=600 build/bench/talkback_latency_bench --benchmark_filter='/code:1/'
//   TARVO_BENCH_SECONDS=5 build/bench/talkback_latency_bench   (a short run of every code)
//
// Counters, in milliseconds: median, p99 and max age over the run, and the same for the
// first and the last minute (first_*, last_*); `chunks` counts the chunks measured, `late`
// those older than 60 ms (half a wake-up), `dropped` the wake-ups between the first and the
// last chunk whose chunk never arrived (the backlog rule throws chunks away), and
// `heard_per_captured` the decoded duration over the captured one (regions taken).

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
#include "platform/acm/acm.h"
#include "platform/debug/debug_output.h"
#include "platform/window/window.h"
#include "talkback/audio_encoder.h"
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

// The PCM samples that one chunk decodes to with a decoder of its own; 0 when it does not.
size_t DecodedSamples(const WAVEFORMATEX* format, const BYTE* data, DWORD length) {
    WAVEFORMATEX pcm{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    HACMSTREAM stream = nullptr;
    if (acmStreamOpen(&stream, nullptr, format, &pcm, nullptr, 0, 0, 0) != MMSYSERR_NOERROR) {
        return 0;
    }
    DWORD room = 0;
    std::vector<BYTE> input(data, data + length);
    size_t samples = 0;
    if (acmStreamSize(stream, length, &room, ACM_STREAMSIZEF_SOURCE) == MMSYSERR_NOERROR) {
        std::vector<BYTE> output(room);
        ACMSTREAMHEADER header{};
        header.cbStruct = sizeof header;
        header.pbSrc = input.data();
        header.cbSrcLength = length;
        header.pbDst = output.data();
        header.cbDstLength = room;
        if (acmStreamPrepareHeader(stream, &header, 0) == MMSYSERR_NOERROR) {
            if (acmStreamConvert(stream, &header, ACM_STREAMCONVERTF_END) == MMSYSERR_NOERROR) {
                samples = header.cbDstLengthUsed / 2;
            }
            acmStreamUnprepareHeader(stream, &header, 0);
        }
    }
    acmStreamClose(stream, 0);
    return samples;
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
    explicit Times(size_t capacity) : at(capacity), stamps(capacity), samples(capacity) {}
    void Add(Clock::time_point time, const SYSTEMTIME* stamp = nullptr, size_t sampleCount = 0) {
        const size_t k = count.load(std::memory_order_relaxed);
        if (k < at.size()) {
            at[k] = time;
            if (stamp != nullptr) {
                stamps[k] = *stamp;
            }
            samples[k] = sampleCount;
            count.store(k + 1, std::memory_order_release);
        }
    }
    std::vector<Clock::time_point> at;
    std::vector<SYSTEMTIME> stamps;
    std::vector<size_t> samples;  // captured (regions) or decoded (chunks)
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
        encoder.SelectFormat(code);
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
                const Clock::time_point now = Clock::now();
                arrivals.Add(now, &chunk.timeStamp,
                             DecodedSamples(encoder.destFormat, chunk.audio.data(),
                                            static_cast<DWORD>(chunk.audio.size())));
            }
        }
        ::close(fd);
    }

    const int code;
    CAudioEncoder encoder;  // only for the code's format, which the decoder reads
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
                const size_t bytes =
                    std::strtoul(text.data() + std::strlen(kRegionText), nullptr, 10);
                regions.Add(now, &stamp, bytes / 2);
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

        // A region gives at most one chunk, with the region's time stamp; each chunk
        // belongs to the region whose clock reading is nearest its time stamp.
        const size_t regionCount = regions.count.load(std::memory_order_acquire);
        const size_t chunkCount = arrivals.count.load(std::memory_order_acquire);
        std::vector<double> latency, first, last;
        std::vector<bool> answered(regionCount, false);
        const Clock::time_point start = regionCount > 0 ? regions.at[0] : Clock::now();
        const Clock::time_point end = regionCount > 0 ? regions.at[regionCount - 1] : start;
        size_t region = 0, heard = 0, firstRegion = regionCount, lastRegion = 0;
        for (size_t k = 0; k < chunkCount; ++k) {
            heard += arrivals.samples[k];
            const int64_t stamp = StampMilliseconds(arrivals.stamps[k]);
            while (region + 1 < regionCount &&
                   std::llabs(StampMilliseconds(regions.stamps[region + 1]) - stamp) <=
                       std::llabs(StampMilliseconds(regions.stamps[region]) - stamp)) {
                ++region;
            }
            if (region < regionCount &&
                std::llabs(StampMilliseconds(regions.stamps[region]) - stamp) <= kPairingSlack) {
                const double age = Milliseconds(arrivals.at[k] - regions.at[region]);
                latency.push_back(age);
                if (regions.at[region] - start < std::chrono::minutes(1)) {
                    first.push_back(age);
                }
                if (end - regions.at[region] < std::chrono::minutes(1)) {
                    last.push_back(age);
                }
                answered[region] = true;
                firstRegion = std::min(firstRegion, region);
                lastRegion = std::max(lastRegion, region);
            }
        }
        if (latency.empty()) {
            state.SkipWithError("no chunk arrived");
            return;
        }
        size_t captured = 0;
        for (size_t k = 0; k < regionCount; ++k) {
            captured += regions.samples[k];
        }
        state.counters["chunks"] = static_cast<double>(latency.size());
        state.counters["late"] = static_cast<double>(
            std::count_if(latency.begin(), latency.end(), [](double ms) { return ms > 60; }));
        state.counters["dropped"] = static_cast<double>(
            std::count(answered.begin() + static_cast<std::ptrdiff_t>(firstRegion),
                       answered.begin() + static_cast<std::ptrdiff_t>(lastRegion + 1), false));
        state.counters["heard_per_captured"] =
            captured > 0 ? static_cast<double>(heard) / static_cast<double>(captured) : 0.0;
        ReportLatency(state, first, "first_");
        ReportLatency(state, last, "last_");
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
