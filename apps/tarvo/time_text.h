#pragma once
// The times the control gives as text ("YYYYMMDDHHMMSS", with "mmm" for a block's time),
// read and shown by the tools.

#include <cstdint>
#include <string>

// "YYYYMMDDHHMMSS[mmm]" (as the control gives times) as milliseconds of the day; -1 when
// the text is none.
int64_t DayMilliseconds(const std::string& text);
// Milliseconds of the day as "HH:MM:SS.mmm".
std::string ShowDayClock(int64_t milliseconds);
// "20240229101500" as "2024-02-29 10:15:00".
std::string ShowTimeText(const std::string& text);
