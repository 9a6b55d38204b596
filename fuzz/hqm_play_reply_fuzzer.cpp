// Parses arbitrary bytes as a play reply and reads every entry text the host could ask for.

#include <climits>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "hqm/hqm_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kHQMPlayReplyMaxSize) {
        return 0;
    }
    const std::vector<BYTE> body(data, data + size);
    HQMPlayReply reply;
    if (!HQMParsePlayReply(body, &reply)) {
        // Twelve bytes or more must parse, whatever they contain.
        FUZZ_CHECK(size < 12);
        return 0;
    }
    if (reply.replyCode == kHQMReplyNoRecordings) {
        FUZZ_CHECK(reply.count == 0);
    }
    // Taking 1 from INT_MIN would overflow, which is undefined for a signed integer, so that count
    // is used as it is.
    const int32_t last = reply.count == INT_MIN ? INT_MIN : reply.count - 1;
    // The indexes lie at both ends of the 32-bit range, around zero and around the reply's own
    // count, where a wrong bound or an overflowing offset would show.
    const int32_t probes[] = {INT_MIN, -1, 0, 1, 12, 13, 14, last, reply.count, INT_MAX};
    for (const int32_t index : probes) {
        for (const std::string_view text : {HQMRecordStartTime(body, reply.count, index),
                                            HQMRecordEndTime(body, reply.count, index)}) {
            if (index < 0 || index >= reply.count) {
                FUZZ_CHECK(text.empty());
            }
            // An index below the count may still give an empty text, so only a text with
            // characters must lie inside the body and be free of zero bytes.
            if (!text.empty()) {
                const auto* first = reinterpret_cast<const BYTE*>(text.data());
                FUZZ_CHECK(first >= body.data() && first + text.size() <= body.data() + size);
                FUZZ_CHECK(text.find('\0') == std::string_view::npos);
            }
        }
    }
    return 0;
}
