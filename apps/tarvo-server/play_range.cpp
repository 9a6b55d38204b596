/*
 * Turns the three texts of a play request into a start and an end in milliseconds. The date is
 * parsed once and both times of day are added to it, so a range stays within one day.
 */
#include "apps/tarvo-server/play_range.h"

#include <string>

namespace {

using namespace std::chrono;

// Takes plain digits without sign or space, and refuses an empty text. The callers pass at most
// four digits, so the sum cannot overflow.
bool Number(std::string_view digits, int* value) {
    int result = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        result = result * 10 + (c - '0');
    }
    *value = result;
    return !digits.empty();
}

bool ParseDate(std::string_view text, sys_days* date) {
    int yearValue = 0, monthValue = 0, dayValue = 0;
    if (text.size() != 8 || !Number(text.substr(0, 4), &yearValue) ||
        !Number(text.substr(4, 2), &monthValue) || !Number(text.substr(6, 2), &dayValue)) {
        return false;
    }
    const year_month_day ymd{year{yearValue}, month(unsigned(monthValue)), day(unsigned(dayValue))};
    // Refuses days the calendar lacks, such as 20230229.
    if (!ymd.ok()) {
        return false;
    }
    *date = sys_days{ymd};
    return true;
}

// Time of day; *exact is false when the text gave no milliseconds.
bool ParseTime(std::string_view text, milliseconds* time, bool* exact) {
    std::string digits;
    for (const char c : text) {
        if (c != ':') {
            digits += c;
        }
    }
    // HHMM gets zero seconds, so 10:15 becomes 101500 and still counts as given without
    // milliseconds: as an end time it reaches to 10:15:00.999.
    if (digits.size() == 4) {
        digits += "00";
    }
    if (digits.size() != 6 && digits.size() != 9) {
        return false;
    }
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    std::string_view view = digits;
    if (!Number(view.substr(0, 2), &hour) || !Number(view.substr(2, 2), &minute) ||
        !Number(view.substr(4, 2), &second) ||
        (view.size() == 9 && !Number(view.substr(6, 3), &millisecond))) {
        return false;
    }
    if (hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    *exact = view.size() == 9;
    *time = hours{hour} + minutes{minute} + seconds{second} + milliseconds{millisecond};
    return true;
}

}  // namespace

bool ParsePlayRange(std::string_view date, std::string_view startTime, std::string_view endTime,
                    RecordingTime* from, RecordingTime* to) {
    sys_days day;
    milliseconds start{}, end{};
    bool startExact = false, endExact = false;
    if (!ParseDate(date, &day) || !ParseTime(startTime, &start, &startExact) ||
        !ParseTime(endTime, &end, &endExact)) {
        return false;
    }
    *from = day + start;
    *to = day + end + (endExact ? milliseconds{0} : milliseconds{999});
    // Equal ends are a valid range of a single millisecond.
    return *from <= *to;
}
