// Parses arbitrary bytes as a time-sync request, as a server reads it.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "hqm/hqm_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<BYTE> body(data, data + size);
    HQMTimeSyncRequest request;
    if (!HQMParseTimeSyncRequest(body, &request)) {
        // Only a short body or a foreign request code may be refused.
        FUZZ_CHECK(size < kHQMTimeSyncRequestSize || HQMRequestCode(body) != kHQMTimeSyncCode);
        return 0;
    }
    // Finding the terminator inside the field is what allows the text to be written again as a C
    // string below.
    FUZZ_CHECK(strnlen(request.time, sizeof request.time) < sizeof request.time);
    BYTE written[kHQMTimeSyncRequestSize];
    HQMWriteTimeSyncRequest(written, request.time);
    HQMTimeSyncRequest again;
    FUZZ_CHECK(HQMParseTimeSyncRequest(written, &again));
    // Leaves out the field's last byte, which belongs to the terminator.
    FUZZ_CHECK(std::strncmp(again.time, request.time, kHQMSyncTimeSize - 1) == 0);
    return 0;
}
