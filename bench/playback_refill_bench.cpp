// How late the playback thread of a real CAudioPlayer refills each half after the half's
// notification, over one minute of playback with the `null` output (2000-byte blocks: a
// notification every 125 ms), once with the machine otherwise idle and once with every core
// kept busy by threads of normal priority. Every refill is stamped on the playback thread;
// the notification for refill k is due at the start of playback + (k + 1) x 125 ms, by the
// clock that drives the buffer's cursor.
//
//   build/bench/playback_refill_bench --benchmark_counters_tabular=true
//   TARVO_BENCH_SECONDS=10 build/bench/playback_refill_bench   (a shorter run)
//
// Counters, in milliseconds: median, p99 and max lateness; `refills` counts the refills
// measured. A refill later than one block (125 ms) would let the half play stale audio.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "bench/latency_report.h"
#include "playback/audio_player.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlockSize = 2000;
constexpr auto kBlockDuration = std::chrono::milliseconds(125);

struct RefillTimes {
    std::vector<Clock::time_point> at;  // reserved up front: no allocation on the thread
    std::atomic<size_t> count{0};

    static void Observe(void* context, int, DWORD, DWORD) {
        auto* times = static_cast<RefillTimes*>(context);
        const size_t k = times->count.load(std::memory_order_relaxed);
        if (k < times->at.size()) {
            times->at[k] = Clock::now();
            times->count.store(k + 1, std::memory_order_release);
        }
    }
};

int PlaybackSeconds() {
    const char* value = std::getenv("TARVO_BENCH_SECONDS");
    const int seconds = value != nullptr ? std::atoi(value) : 0;
    return seconds > 0 ? seconds : 60;
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void BM_RefillLateness(benchmark::State& state) {
    const bool busy = state.range(0) != 0;
    const int seconds = PlaybackSeconds();
    const size_t expected = static_cast<size_t>(seconds) * 8;

    for (auto _ : state) {
        std::optional<CoreLoad> load(std::in_place, busy);

        RefillTimes times;
        times.at.resize(expected + 16);
        CAudioPlayer player;
        player.SetRefillObserver(&RefillTimes::Observe, &times);
        player.SetDevice(SoundDeviceChoice::Null());
        player.SetBlockSize(kBlockSize);
        if (!player.OpenDevice()) {
            state.SkipWithError("the null output did not open");
            return;
        }
        player.SetDecodeType(1);
        SYSTEMTIME stamp{};
        // The data thread's start threshold, then topped up as it keeps the queue.
        while (player.QueueCount() < 10) {
            player.InsertSilence(16, 4000, stamp);
        }
        // Read before the start, so that the prefill counts as lateness, never the reverse.
        const Clock::time_point started = Clock::now();
        player.StartPlayback();
        const Clock::time_point end = started + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            while (player.QueueCount() < 20) {
                player.InsertSilence(16, 4000, stamp);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const bool kept = player.IsPlaying();
        player.StopPlayback();
        load.reset();
        if (!kept) {
            state.SkipWithError("playback stopped: the queue ran dry");
            return;
        }

        const size_t count = times.count.load(std::memory_order_acquire);
        std::vector<double> lateness;
        lateness.reserve(count);
        for (size_t k = 0; k < count; ++k) {
            const Clock::time_point due = started + kBlockDuration * static_cast<int>(k + 1);
            lateness.push_back(std::max(0.0, Milliseconds(times.at[k] - due)));
        }
        state.counters["refills"] = static_cast<double>(count);
        ReportLatency(state, std::move(lateness));
        state.SetIterationTime(static_cast<double>(seconds));
    }
}

BENCHMARK(BM_RefillLateness)
    ->ArgName("all_cores_busy")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
