// How late a refill thread driven by the output buffer's notifications runs after each one,
// with the `null` output: a 4000-byte buffer of 16-bit mono at 8000 samples/s in two halves
// (a notification every 125 ms at the end of each half), and a thread of the highest priority
// that waits for them, then locks and fills the half the cursor has just left, as a playback
// engine does. Once with the machine otherwise idle, once with every core kept busy by
// threads of normal priority. The notification for refill k is due at Play + (k + 1) x 125 ms
// by the clock that drives the cursor; each refill is stamped once its Unlock returns.
//
//   build/bench/sound_refill_bench --benchmark_counters_tabular=true
//   TARVO_BENCH_SECONDS=10 build/bench/sound_refill_bench   (a shorter run; default 30 s)
//
// Counters, in milliseconds: median, p99 and max lateness; `refills` counts the refills
// measured, `missed` the halves whose notification never came or came out of turn. A refill
// later than a half less the device's lead would let a half play stale audio.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "bench/latency_report.h"
#include "platform/sound/dsound.h"
#include "platform/thread/worker_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kHalfBytes = 2000;
constexpr auto kHalfDuration = std::chrono::milliseconds(125);

struct Refiller {
    IDirectSoundBuffer* buffer = nullptr;
    CEvent half0{FALSE, FALSE};
    CEvent half1{FALSE, FALSE};
    CEvent quit{FALSE, FALSE};
    std::vector<Clock::time_point> at;  // reserved up front: no allocation on the thread
    size_t count = 0;                   // written by the refill thread, read after it has ended
    size_t missed = 0;

    static UINT Run(void* context) {
        auto* refiller = static_cast<Refiller*>(context);
        CEvent* events[] = {&refiller->half0, &refiller->half1, &refiller->quit};
        DWORD expected = 0;
        for (;;) {
            const DWORD woken = WaitForMultipleObjects(3, events, 1000);
            if (woken == WAIT_OBJECT_0 + 2) {
                return 0;
            }
            if (woken > WAIT_OBJECT_0 + 1) {
                ++refiller->missed;
                continue;
            }
            if (woken != expected) {
                ++refiller->missed;
            }
            expected = 1 - woken;
            void *audio1 = nullptr, *audio2 = nullptr;
            DWORD bytes1 = 0, bytes2 = 0;
            if (refiller->buffer->Lock(woken * kHalfBytes, kHalfBytes, &audio1, &bytes1, &audio2,
                                       &bytes2, 0) == DS_OK) {
                std::memset(audio1, static_cast<int>(refiller->count & 0x7F), bytes1);
                refiller->buffer->Unlock(audio1, bytes1, audio2, bytes2);
            }
            if (refiller->count < refiller->at.size()) {
                refiller->at[refiller->count++] = Clock::now();
            }
        }
    }
};

int PlaybackSeconds() {
    const char* value = std::getenv("TARVO_BENCH_SECONDS");
    const int seconds = value != nullptr ? std::atoi(value) : 0;
    return seconds > 0 ? seconds : 30;
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void BM_NotificationRefillLateness(benchmark::State& state) {
    const bool busy = state.range(0) != 0;
    const int seconds = PlaybackSeconds();
    const SoundDeviceChoice null = SoundDeviceChoice::Null();

    for (auto _ : state) {
        IDirectSound* device = nullptr;
        if (DirectSoundCreate(&null, &device, nullptr) != DS_OK) {
            state.SkipWithError("the null output did not open");
            return;
        }
        WAVEFORMATEX format = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
        DSBUFFERDESC description{};
        description.dwSize = sizeof(description);
        description.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_CTRLPOSITIONNOTIFY;
        description.dwBufferBytes = 2 * kHalfBytes;
        description.lpwfxFormat = &format;
        Refiller refiller;
        refiller.at.resize(static_cast<size_t>(seconds) * 8 + 16);
        IDirectSoundNotify* notify = nullptr;
        if (device->CreateSoundBuffer(&description, &refiller.buffer, nullptr) != DS_OK ||
            refiller.buffer->QueryInterface(IID_IDirectSoundNotify,
                                            reinterpret_cast<void**>(&notify)) != DS_OK) {
            state.SkipWithError("the buffer did not open");
            return;
        }
        const DSBPOSITIONNOTIFY positions[] = {{kHalfBytes - 1, &refiller.half0},
                                               {2 * kHalfBytes - 1, &refiller.half1}};
        notify->SetNotificationPositions(2, positions);
        notify->Release();

        std::optional<CoreLoad> load(std::in_place, busy);

        CWinThread* thread =
            AfxBeginThread(&Refiller::Run, &refiller, THREAD_PRIORITY_HIGHEST, 0, CREATE_SUSPENDED);
        thread->ResumeThread();
        // Read before Play, so that the start counts as lateness, never the reverse.
        const Clock::time_point started = Clock::now();
        refiller.buffer->Play(0, 0, DSBPLAY_LOOPING);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        refiller.buffer->Stop();
        refiller.quit.SetEvent();
        thread->Wait(INFINITE);
        delete thread;
        load.reset();
        refiller.buffer->Release();
        device->Release();

        std::vector<double> lateness;
        lateness.reserve(refiller.count);
        for (size_t k = 0; k < refiller.count; ++k) {
            const Clock::time_point due = started + kHalfDuration * static_cast<int>(k + 1);
            lateness.push_back(std::max(0.0, Milliseconds(refiller.at[k] - due)));
        }
        state.counters["refills"] = static_cast<double>(refiller.count);
        state.counters["missed"] = static_cast<double>(refiller.missed);
        ReportLatency(state, std::move(lateness));
        state.SetIterationTime(static_cast<double>(seconds));
    }
}

BENCHMARK(BM_NotificationRefillLateness)
    ->ArgName("all_cores_busy")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
