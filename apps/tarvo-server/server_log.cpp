/*
 * Both functions are plain calls sharing one mutex, which LogLine holds through the flush, so
 * threads wait for each other while standard output blocks.
 */
#include "apps/tarvo-server/server_log.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex logLock;

}  // namespace

void LogLine(int connection, const std::string& text) {
    const std::lock_guard<std::mutex> lock(logLock);
    if (connection > 0) {
        std::printf("#%d %s\n", connection, text.c_str());
    } else {
        std::printf("%s\n", text.c_str());
    }
    std::fflush(stdout);
}

std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            quoted += c;
        } else {
            // Five bytes hold the backslash, the x, two hex digits and the closing null: a line
            // feed becomes \x0A.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            quoted += escape;
        }
    }
    return quoted + "\"";
}
