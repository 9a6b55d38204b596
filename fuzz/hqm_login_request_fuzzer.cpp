// Parses arbitrary bytes as a login request, as a server reads it.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "hqm/hqm_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<BYTE> body(data, data + size);
    HQMLoginRequest request;
    if (!HQMParseLoginRequest(body, &request)) {
        // A refusal must have one of two causes: too few bytes or another request code.
        FUZZ_CHECK(size < kHQMLoginRequestSize || HQMRequestCode(body) != kHQMLoginCode);
        return 0;
    }
    // strnlen gives the full field size when it meets no zero byte, so a smaller result proves
    // that the text is terminated.
    FUZZ_CHECK(strnlen(request.userName, sizeof request.userName) < sizeof request.userName);
    FUZZ_CHECK(strnlen(request.password, sizeof request.password) < sizeof request.password);

    BYTE written[kHQMLoginRequestSize];
    // The parsed texts go to the writer as C strings, which relies on the terminators just
    // checked.
    HQMWriteLoginRequest(written, request.userName, request.password);
    HQMLoginRequest again;
    FUZZ_CHECK(HQMParseLoginRequest(written, &again));
    // The control's writer keeps 15 characters of each text.
    FUZZ_CHECK(std::strncmp(again.userName, request.userName, kHQMUserNameSize - 1) == 0);
    // One less than the field size is compared, as the last byte is kept for the terminator.
    FUZZ_CHECK(std::strncmp(again.password, request.password, kHQMPasswordSize - 1) == 0);
    return 0;
}
