#include "demo_progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kBarWidth = 30;

// Whether a line drawn in place still waits for its end (the main thread's alone).
bool lineOpen = false;

bool AllDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

DemoProgress::DemoProgress(const std::string& label, int64_t first, int64_t last)
    : label(label), first(first), last(last), terminal(isatty(STDOUT_FILENO) != 0) {}

void DemoProgress::Show(int64_t at, bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (at < 0 || at == lastShown ||
        (!terminal && !force && now - lastLine < std::chrono::seconds(1))) {
        return;
    }
    lastShown = at;
    lastLine = now;
    const double span = static_cast<double>(std::max<int64_t>(last - first, 1));
    const double share = std::clamp(static_cast<double>(at - first) / span, 0.0, 1.0);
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

int64_t DayMilliseconds(const std::string& text) {
    if (text.size() < 14 || !AllDigits(text.substr(0, 14))) {
        return -1;
    }
    const int64_t hours = std::stoi(text.substr(8, 2));
    const int64_t minutes = std::stoi(text.substr(10, 2));
    const int64_t seconds = std::stoi(text.substr(12, 2));
    const int64_t millis =
        text.size() >= 17 && AllDigits(text.substr(14, 3)) ? std::stoi(text.substr(14, 3)) : 0;
    return ((hours * 60 + minutes) * 60 + seconds) * 1000 + millis;
}

std::string ShowDayClock(int64_t milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld",
                  static_cast<long long>(milliseconds / 3'600'000),
                  static_cast<long long>(milliseconds / 60'000 % 60),
                  static_cast<long long>(milliseconds / 1000 % 60),
                  static_cast<long long>(milliseconds % 1000));
    return text;
}

std::string ShowTimeText(const std::string& text) {
    if (text.size() < 14 || !AllDigits(text.substr(0, 14))) {
        return text.empty() ? "-" : text;
    }
    return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + " " +
           text.substr(8, 2) + ":" + text.substr(10, 2) + ":" + text.substr(12, 2);
}
