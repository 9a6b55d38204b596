#pragma once
// Time records moved by a number of 100 ns units.

#include <cstdint>

#include "common/system_time.h"

// `start` plus `units` (carrying through the whole record). A start that is not a valid
// time (the all-zero record before anything played, for one), or a sum beyond the last
// representable year, gives the all-zero record.
SYSTEMTIME AddTimeUnits(const SYSTEMTIME& start, uint64_t units);
