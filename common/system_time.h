#pragma once
// Time stamps: the 16-byte SYSTEMTIME record that travels with every audio block and chunk,
// and its conversion to and from the 64-bit count of 100 ns units since 1601-01-01 UTC.
// All functions are pure (apart from the clocks) and safe on any thread.

#include <cstdint>

#include "platform/win_types.h"

#pragma pack(push, 1)
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
#pragma pack(pop)
static_assert(sizeof(SYSTEMTIME) == 16);

// 100 ns units since 1601-01-01 00:00 UTC, as one 64-bit count.
using FILETIME = uint64_t;

inline constexpr uint64_t kFileTimeUnitsPerMillisecond = 10'000;

// FALSE when the record is not a valid date and time (the all-zero record among them):
// year 1601..30827, month 1..12, a day that the month has, hour < 24, minute and second
// < 60, milliseconds < 1000. The day of the week is not checked.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

// FALSE for counts beyond year 30827. Fills in the day of the week.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);

// The current UTC time.
void GetSystemTime(SYSTEMTIME* systemTime);

// Milliseconds since an arbitrary start (steady clock), wrapping at 2^32.
DWORD GetTickCount();
