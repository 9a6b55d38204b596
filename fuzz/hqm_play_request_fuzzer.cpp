// Parses arbitrary bytes as a play request, as a server reads it, and writes it again.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "hqm/hqm_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<BYTE> body(data, data + size);
    HQMPlayRequest request;
    if (!HQMParsePlayRequest(body, &request)) {
        // A body that is long enough and carries the play code must be accepted, whatever its
        // fields hold.
        FUZZ_CHECK(size < kHQMPlayRequestSize || HQMRequestCode(body) != kHQMPlayCode);
        return 0;
    }
    // A result below the field size means a zero byte was found, so the three texts can be passed
    // on as C strings.
    FUZZ_CHECK(strnlen(request.date, sizeof request.date) < sizeof request.date);
    FUZZ_CHECK(strnlen(request.startTime, sizeof request.startTime) < sizeof request.startTime);
    FUZZ_CHECK(strnlen(request.endTime, sizeof request.endTime) < sizeof request.endTime);

    // The writer takes the link number from a greeting and not from the parsed request. This one
    // is zeroed, so 0 is expected below even when the input named another link.
    HQMGreeting greeting{};
    BYTE written[kHQMPlayRequestSize];
    HQMWritePlayRequest(written, request.date, request.startTime, request.endTime, request.index,
                        request.camera, greeting);
    HQMPlayRequest again;
    FUZZ_CHECK(HQMParsePlayRequest(written, &again));
    FUZZ_CHECK(again.index == request.index && again.camera == request.camera);
    // The comparison stops at the terminator or one byte before the field's end.
    FUZZ_CHECK(std::strncmp(again.date, request.date, kHQMDateSize - 1) == 0);
    FUZZ_CHECK(again.linkNumber == 0);
    return 0;
}
