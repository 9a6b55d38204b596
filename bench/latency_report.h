#pragma once
// What the latency benchmarks share: a load that keeps every core busy while it lives, and
// the report of a set of delays as median, 99th percentile and maximum counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

// One spinning thread of normal priority per core, from construction to destruction; none
// when `busy` is false.
class CoreLoad {
  public:
    explicit CoreLoad(bool busy) : running(busy) {
        if (!busy) {
            return;
        }
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            spinners.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (running.load(std::memory_order_relaxed)) {
                    spin = spin + 1;
                }
            });
        }
    }
    ~CoreLoad() {
        running = false;
        for (std::thread& spinner : spinners) {
            spinner.join();
        }
    }
    CoreLoad(const CoreLoad&) = delete;
    CoreLoad& operator=(const CoreLoad&) = delete;

  private:
    std::atomic<bool> running;
    std::vector<std::thread> spinners;
};

// Sets the counters median_ms, p99_ms and max_ms from `milliseconds` (0 for none), each
// name after `prefix`.
inline void ReportLatency(benchmark::State& state, std::vector<double> milliseconds,
                          const std::string& prefix = "") {
    std::sort(milliseconds.begin(), milliseconds.end());
    const auto at = [&](double fraction) {
        return milliseconds.empty() ? 0.0
                                    : milliseconds[static_cast<size_t>(
                                          fraction * static_cast<double>(milliseconds.size() - 1))];
    };
    state.counters[prefix + "median_ms"] = at(0.5);
    state.counters[prefix + "p99_ms"] = at(0.99);
    state.counters[prefix + "max_ms"] = milliseconds.empty() ? 0.0 : milliseconds.back();
}
