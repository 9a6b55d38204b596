/*
 * Checks the conversion between calendar records and tick counts in both directions. Records come
 * from Make or from the current clock, go through SystemTimeToFileTime, and in several tests
 * return through FileTimeToSystemTime to be compared field by field or as a whole. The cases cover
 * a carry over the year end, known counts, records that must be refused and the upper end of the
 * range.
 */
#include "common/system_time.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Leaves the weekday at 0 whatever the date, so the conversion to a count has to succeed without a
// correct weekday.
SYSTEMTIME Make(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second,
                WORD milliseconds) {
    return SYSTEMTIME{year, month, 0, day, hour, minute, second, milliseconds};
}

TEST(SystemTime, AddingMillisecondsCrossesTheYear) {
    const SYSTEMTIME lastMoment = Make(2023, 12, 31, 23, 59, 59, 990);
    FILETIME fileTime = 0;
    ASSERT_TRUE(SystemTimeToFileTime(&lastMoment, &fileTime));
    // 990 ms plus 23 ms makes 1013 ms: one second carries through minute, hour, day, month and
    // year, and 13 ms remain.
    fileTime += 23 * kFileTimeUnitsPerMillisecond;

    SYSTEMTIME next{};
    ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &next));
    EXPECT_EQ(next.wYear, 2024);
    EXPECT_EQ(next.wMonth, 1);
    EXPECT_EQ(next.wDay, 1);
    EXPECT_EQ(next.wDayOfWeek, 1);  // 1 January 2024 was a Monday
    EXPECT_EQ(next.wHour, 0);
    EXPECT_EQ(next.wMinute, 0);
    EXPECT_EQ(next.wSecond, 0);
    EXPECT_EQ(next.wMilliseconds, 13);
}

TEST(SystemTime, KnownCountsBothWays) {
    struct Case {
        SYSTEMTIME time;
        FILETIME count;
        WORD dayOfWeek;
    };
    const Case cases[] = {
        {Make(1601, 1, 1, 0, 0, 0, 0), 0, 1},
        {Make(1970, 1, 1, 0, 0, 0, 0), 116444736000000000ULL, 4},
        {Make(2024, 2, 29, 12, 30, 15, 250), 133536834152500000ULL, 4},
    };
    for (const Case& c : cases) {
        FILETIME count = 0;
        ASSERT_TRUE(SystemTimeToFileTime(&c.time, &count)) << c.time.wYear;
        EXPECT_EQ(count, c.count) << c.time.wYear;
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&count, &back));
        SYSTEMTIME expected = c.time;
        // The way back computes the weekday that Make left at 0, so it is filled in before the
        // whole records are compared.
        expected.wDayOfWeek = c.dayOfWeek;
        EXPECT_EQ(0, std::memcmp(&back, &expected, sizeof back)) << c.time.wYear;
    }
}

TEST(SystemTime, InvalidRecordsDoNotConvert) {
    const SYSTEMTIME invalid[] = {
        SYSTEMTIME{},                     // the all-zero record
        Make(2023, 2, 29, 0, 0, 0, 0),    // not a leap year
        Make(2024, 13, 1, 0, 0, 0, 0),    // month 13
        Make(2024, 4, 31, 0, 0, 0, 0),    // April has 30 days
        Make(2024, 1, 1, 24, 0, 0, 0),    // hour 24
        Make(2024, 1, 1, 0, 60, 0, 0),    // minute 60
        Make(2024, 1, 1, 0, 0, 0, 1000),  // a whole second of milliseconds
        Make(1600, 12, 31, 0, 0, 0, 0),   // before the count starts
    };
    for (const SYSTEMTIME& time : invalid) {
        // A marker value: a refused conversion must leave the output as it was, not clear it.
        FILETIME count = 12345;
        EXPECT_FALSE(SystemTimeToFileTime(&time, &count))
            << time.wYear << "-" << time.wMonth << "-" << time.wDay << " " << time.wHour;
        EXPECT_EQ(count, 12345u);
    }
    EXPECT_FALSE(SystemTimeToFileTime(nullptr, nullptr));
}

TEST(SystemTime, CountsBeyondTheLastYearDoNotConvert) {
    const SYSTEMTIME last = Make(30827, 12, 31, 23, 59, 59, 999);
    FILETIME count = 0;
    ASSERT_TRUE(SystemTimeToFileTime(&last, &count));
    SYSTEMTIME back{};
    EXPECT_TRUE(FileTimeToSystemTime(&count, &back));
    // One millisecond more moves the count into year 30828, past the last year that converts.
    count += kFileTimeUnitsPerMillisecond;
    EXPECT_FALSE(FileTimeToSystemTime(&count, &back));
}

TEST(SystemTime, CurrentTimeIsAValidRecord) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    FILETIME count = 0;
    EXPECT_TRUE(SystemTimeToFileTime(&now, &count));
    EXPECT_GE(now.wYear, 2024);
}

}  // namespace
