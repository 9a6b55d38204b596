/*
 * Serializes a message before taking the lock, then writes text, newline and flush under it, so
 * lines from several threads never mix.
 */
#include "host_output.h"

#include <cstdio>

std::string MessageText(const HostJson& message) {
    return message.dump(-1, ' ', false, HostJson::error_handler_t::replace);
}

void LineOutput::Write(const HostJson& message) {
    const std::string text = MessageText(message);
    std::lock_guard guard(lock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
