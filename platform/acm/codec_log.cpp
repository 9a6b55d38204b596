/*
 * Sends libavcodec's warnings and errors to the debugger output through a callback that is
 * installed once.
 */
#include "platform/acm/codec_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/debug/debug_output.h"

namespace {

void ForwardToDebugOutput(void* object, int level, const char* format, va_list arguments) {
    // Levels rise as importance falls, so this drops informational and more verbose messages.
    if (level > AV_LOG_WARNING) {
        return;
    }
    char line[512];
    int printPrefix = 1;
    av_log_format_line2(object, level, format, arguments, line, sizeof(line), &printPrefix);
    OutputDebugString(line);
}

}  // namespace

void RouteCodecLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(ForwardToDebugOutput); });
}
