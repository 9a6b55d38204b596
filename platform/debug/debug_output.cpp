/*
 * Every text takes one path: to the installed sink, else to standard error if the environment
 * asked for that, else nowhere. The formatted variant builds its text first and then joins that
 * path. One mutex is held during delivery, so a sink must not call back into these functions.
 */
#include "platform/debug/debug_output.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct DebugOutput {
    std::mutex lock;
    DebugOutputSink sink;  // guarded by lock; empty means the default
    // Read once, when the first call creates the state; later changes to the environment have no
    // effect.
    bool toStandardError = [] {
        const char* setting = std::getenv("TARVO_DEBUG");
        return setting != nullptr && std::strcmp(setting, "1") == 0;
    }();
};

DebugOutput& Output() {
    static DebugOutput* output = new DebugOutput;  // never destroyed: threads may log at exit
    return *output;
}

}  // namespace

void OutputDebugString(const char* text) {
    if (text == nullptr) {
        return;
    }
    DebugOutput& output = Output();
    std::lock_guard guard(output.lock);
    if (output.sink) {
        output.sink(text);
    } else if (output.toStandardError) {
        std::fputs(text, stderr);
    }
}

void OutputDebugStringF(const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    // Writes at most 1023 characters and the terminating zero; a longer text is cut there.
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    OutputDebugString(text);
}

void SetDebugOutputSink(DebugOutputSink sink) {
    DebugOutput& output = Output();
    std::lock_guard guard(output.lock);
    output.sink = std::move(sink);
}
