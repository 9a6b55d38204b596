// Parses arbitrary bytes as a data login request, as a server reads it.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "hqm/hqm_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<BYTE> body(data, data + size);
    HQMDataLoginRequest request;
    if (!HQMParseDataLoginRequest(body, &request)) {
        FUZZ_CHECK(size < kHQMDataLoginRequestSize || HQMRequestCode(body) != kHQMDataLoginCode);
        return 0;
    }
    FUZZ_CHECK(strnlen(request.linkName, sizeof request.linkName) < sizeof request.linkName);
    HQMLinkNumber(request.linkName);
    return 0;
}
