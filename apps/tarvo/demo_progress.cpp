/*
 * Draws the playing time, a bar and a percentage, and remembers whether the cursor still stands on
 * an unfinished line. That flag is shared by all progress objects, so other output can end the
 * line without knowing which one drew it.
 */
#include "demo_progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kBarWidth = 30;

// Whether a line drawn in place still waits for its end (the main thread's alone).
bool lineOpen = false;

}  // namespace

DemoProgress::DemoProgress(const std::string& label, int64_t first, int64_t last)
    : label(label), first(first), last(last), terminal(isatty(STDOUT_FILENO) != 0) {}

void DemoProgress::Show(int64_t at, bool force) {
    const auto now = std::chrono::steady_clock::now();
    // A time already shown is skipped even when forced.
    if (at < 0 || at == lastShown ||
        (!terminal && !force && now - lastLine < std::chrono::seconds(1))) {
        return;
    }
    lastShown = at;
    lastLine = now;
    // At least 1, so an empty stretch does not divide by zero.
    const double span = static_cast<double>(std::max<int64_t>(last - first, 1));
    const double share = std::clamp(static_cast<double>(at - first) / span, 0.0, 1.0);
    // Rounded to the nearest cell: 5000 of 20000 ms is 0.25, or 7.5 cells, drawn as 8.
    const int filled = static_cast<int>(share * kBarWidth + 0.5);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kBarWidth, '-');
    std::printf("%s    %s %s [%s] %3d%%%s", terminal ? "\r" : "", label.c_str(),
                ShowDayClock(at).c_str(), bar.c_str(), static_cast<int>(share * 100 + 0.5),
                terminal ? "" : "\n");
    std::fflush(stdout);
    lineOpen = terminal;
}

void DemoProgress::Break() {
    EndProgressLine();
}

void EndProgressLine() {
    if (lineOpen) {
        std::printf("\n");
        std::fflush(stdout);
        lineOpen = false;
    }
}
