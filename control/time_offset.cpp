/*
 * Does the addition on a single integer count of 100 ns units, so no calendar field is carried by
 * hand.
 */
#include "control/time_offset.h"

SYSTEMTIME AddTimeUnits(const SYSTEMTIME& start, uint64_t units) {
    FILETIME count = 0;
    SYSTEMTIME moved{};
    if (!SystemTimeToFileTime(&start, &count)) {
        return SYSTEMTIME{};
    }
    count += units;
    if (!FileTimeToSystemTime(&count, &moved)) {
        return SYSTEMTIME{};
    }
    return moved;
}
