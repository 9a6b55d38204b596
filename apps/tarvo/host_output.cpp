#include "host_output.h"

#include <cstdio>

void HostOutput::WriteLine(const HostJson& line) {
    const std::string text = line.dump(-1, ' ', false, HostJson::error_handler_t::replace);
    std::lock_guard guard(lock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
