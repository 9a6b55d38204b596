/*
 * Reads the control's digit texts by fixed position and formats times for display. Both readers
 * want 14 leading digits, but neither checks that the fields form a real date or time.
 */
#include "time_text.h"

#include <cstdio>

namespace {

bool AllDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int64_t DayMilliseconds(const std::string& text) {
    // The digit check covers every field read below, so std::stoi cannot throw.
    if (text.size() < 14 || !AllDigits(text.substr(0, 14))) {
        return -1;
    }
    const int64_t hours = std::stoi(text.substr(8, 2));
    const int64_t minutes = std::stoi(text.substr(10, 2));
    const int64_t seconds = std::stoi(text.substr(12, 2));
    // Milliseconds count only when three digits follow; otherwise they are 0. "20240229101500250"
    // gives 36,900,250, which is 10:15:00.250.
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
    // A text that is not a time is shown unchanged, and an empty one as "-".
    if (text.size() < 14 || !AllDigits(text.substr(0, 14))) {
        return text.empty() ? "-" : text;
    }
    return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + " " +
           text.substr(8, 2) + ":" + text.substr(10, 2) + ":" + text.substr(12, 2);
}
