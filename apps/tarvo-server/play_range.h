#pragma once
// The date and time range of a play request, read from its texts. Pure; any thread.

#include <string_view>

#include "apps/tarvo-server/recording_catalog.h"

// `date` is YYYYMMDD; each time is HHMMSS, HHMM or HHMMSSmmm, colons allowed (10:15:00).
// An end time without milliseconds includes its whole last second. false when a text is
// not of these forms, names no real date or time, or the range ends before it starts.
bool ParsePlayRange(std::string_view date, std::string_view startTime, std::string_view endTime,
                    RecordingTime* from, RecordingTime* to);
