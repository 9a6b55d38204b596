// Converts arbitrary bytes as a time text and as a link name.

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "hqm/hqm_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    SYSTEMTIME time;
    HQMTimeTextToSystemTime(bytes, &time);
    FUZZ_CHECK(time.wDayOfWeek == 0);

    char text[kHQMTimeTextCapacity];
    const size_t length = HQMFormatTimeText(time, text);
    FUZZ_CHECK(length >= kHQMTimeTextLength && length < kHQMTimeTextCapacity);
    FUZZ_CHECK(std::strlen(text) == length);
    // A record whose numbers fit their widths comes back from its own text unchanged.
    if (length == kHQMTimeTextLength) {
        SYSTEMTIME back;
        HQMTimeTextToSystemTime(text, &back);
        FUZZ_CHECK(std::memcmp(&back, &time, sizeof time) == 0);
    }

    HQMLinkNumber(bytes);
    return 0;
}
