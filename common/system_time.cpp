/*
 * Converts calendar records to 100 ns counts and back by way of std::chrono day counts measured
 * from kFileTimeEpoch, and reads two clocks. GetSystemTime passes the wall clock through
 * FileTimeToSystemTime, so the weekday is filled in by the same code. GetTickCount uses the steady
 * clock alone, so setting the system time does not move it.
 */
#include "common/system_time.h"

#include <chrono>

namespace {

using namespace std::chrono;

// 1601-01-01 is 134774 days before the Unix epoch.
constexpr sys_days kFileTimeEpoch = sys_days{year{1601} / January / 1};
constexpr int kLastYear = 30827;

using FileTimeUnits = duration<int64_t, std::ratio<1, 10'000'000>>;

}  // namespace

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
    if (systemTime == nullptr || fileTime == nullptr) {
        return FALSE;
    }
    const year_month_day date{year{systemTime->wYear}, month{systemTime->wMonth},
                              day{systemTime->wDay}};
    // ok() knows leap years: 2000-02-29 passes, 1900-02-29 is refused.
    if (systemTime->wYear < 1601 || systemTime->wYear > kLastYear || !date.ok() ||
        systemTime->wHour > 23 || systemTime->wMinute > 59 || systemTime->wSecond > 59 ||
        systemTime->wMilliseconds > 999) {
        return FALSE;
    }
    // Example: 1601-01-02 00:00:01.000 is 86,401 s after the epoch, so the count is
    // 864,010,000,000.
    const auto sinceEpoch = sys_days{date} - kFileTimeEpoch + hours{systemTime->wHour} +
                            minutes{systemTime->wMinute} + seconds{systemTime->wSecond} +
                            milliseconds{systemTime->wMilliseconds};
    *fileTime = static_cast<FILETIME>(duration_cast<FileTimeUnits>(sinceEpoch).count());
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
    if (fileTime == nullptr || systemTime == nullptr) {
        return FALSE;
    }
    constexpr auto kEnd = sys_days{year{kLastYear + 1} / January / 1} - kFileTimeEpoch;
    const FileTimeUnits units{static_cast<int64_t>(*fileTime)};
    // The comparison is unsigned, so a count with the top bit set, negative in `units`, is refused
    // here before it is used.
    if (*fileTime >= static_cast<FILETIME>(duration_cast<FileTimeUnits>(kEnd).count())) {
        return FALSE;
    }
    // Parts of a millisecond are dropped: 19,999 units become 1 ms.
    const auto sinceEpoch = duration_cast<milliseconds>(units);
    const auto moment = sys_time<milliseconds>{kFileTimeEpoch} + sinceEpoch;
    // Splitting at midnight leaves a remainder from 0 to just under 24 hours, which hh_mm_ss then
    // takes apart.
    const auto dayStart = floor<days>(moment);
    const year_month_day date{dayStart};
    const hh_mm_ss timeOfDay{moment - dayStart};
    systemTime->wYear = static_cast<WORD>(static_cast<int>(date.year()));
    systemTime->wMonth = static_cast<WORD>(static_cast<unsigned>(date.month()));
    systemTime->wDay = static_cast<WORD>(static_cast<unsigned>(date.day()));
    systemTime->wDayOfWeek = static_cast<WORD>(weekday{dayStart}.c_encoding());
    systemTime->wHour = static_cast<WORD>(timeOfDay.hours().count());
    systemTime->wMinute = static_cast<WORD>(timeOfDay.minutes().count());
    systemTime->wSecond = static_cast<WORD>(timeOfDay.seconds().count());
    systemTime->wMilliseconds = static_cast<WORD>(timeOfDay.subseconds().count());
    return TRUE;
}

void GetSystemTime(SYSTEMTIME* systemTime) {
    const auto now = time_point_cast<milliseconds>(system_clock::now());
    const FILETIME fileTime = static_cast<FILETIME>(
        duration_cast<FileTimeUnits>(now - sys_time<milliseconds>{kFileTimeEpoch}).count());
    FileTimeToSystemTime(&fileTime, systemTime);
}

DWORD GetTickCount() {
    const auto sinceStart = duration_cast<milliseconds>(steady_clock::now().time_since_epoch());
    // Keeps the low 32 bits. Unsigned subtraction of two readings still gives the elapsed time
    // across one wrap: 5 - 0xFFFFFFFB = 10.
    return static_cast<DWORD>(static_cast<uint64_t>(sinceStart.count()));
}
