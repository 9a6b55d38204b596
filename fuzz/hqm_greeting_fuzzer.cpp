// Parses arbitrary bytes as a greeting and builds the messages that echo its link fields.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "hqm/hqm_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<BYTE> body(data, data + size);
    HQMGreeting greeting;
    // Fills the record with a non-zero pattern, so that a field or a terminator the parser fails
    // to set does not pass as zero by luck.
    std::memset(&greeting, 0xCC, sizeof greeting);
    if (!HQMParseGreeting(body, &greeting)) {
        // Size is the only ground for refusing a greeting; its content is not judged here.
        FUZZ_CHECK(size < kHQMGreetingSize);
        return 0;
    }
    const size_t nameLength = strnlen(greeting.linkName, sizeof greeting.linkName);
    FUZZ_CHECK(nameLength <= kHQMLinkNameSize);

    BYTE dataLogin[kHQMDataLoginRequestSize];
    HQMWriteDataLoginRequest(dataLogin, greeting);
    HQMDataLoginRequest parsedLogin;
    FUZZ_CHECK(HQMParseDataLoginRequest(dataLogin, &parsedLogin));
    FUZZ_CHECK(parsedLogin.linkId == greeting.linkId);
    FUZZ_CHECK(parsedLogin.linkParam == greeting.linkParam);
    // strcmp needs both names terminated, which also puts the two parsers' terminators to the
    // test.
    FUZZ_CHECK(std::strcmp(parsedLogin.linkName, greeting.linkName) == 0);

    BYTE play[kHQMPlayRequestSize];
    // Date, times, index and camera are fixed valid values, because only the link number taken
    // from the greeting is under test here.
    HQMWritePlayRequest(play, "20240229", "100000", "120000", 0, 1, greeting);
    HQMPlayRequest parsedPlay;
    FUZZ_CHECK(HQMParsePlayRequest(play, &parsedPlay));
    FUZZ_CHECK(parsedPlay.linkNumber ==
               HQMLinkNumber(std::string_view(greeting.linkName, nameLength)));

    BYTE written[kHQMGreetingSize];
    // The greeting is also written as a server would send it, and version and status must survive
    // the round trip.
    HQMWriteGreeting(written, greeting);
    HQMGreeting again;
    FUZZ_CHECK(HQMParseGreeting(written, &again));
    FUZZ_CHECK(again.serverVersion == greeting.serverVersion && again.status == greeting.status);
    return 0;
}
