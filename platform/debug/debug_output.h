#pragma once
// The debugger output: developer texts go to one process-wide sink. By default nowhere;
// with TARVO_DEBUG=1 in the environment, standard error; a host may install a callback
// instead (the script host prints each text as a JSON line). Safe on any thread: texts are
// delivered one at a time, each whole.

#include <functional>
#include <string_view>

void OutputDebugString(const char* text);

// printf-style convenience used by code whose texts carry numbers ("Error %d\n").
void OutputDebugStringF(const char* format, ...) __attribute__((format(printf, 1, 2)));

using DebugOutputSink = std::function<void(std::string_view text)>;

// Replaces the sink; an empty function restores the default.
void SetDebugOutputSink(DebugOutputSink sink);
