// Feeds arbitrary bytes to the framing reader through receives of fuzzer-chosen sizes, for
// every message kind, and checks that what was read frames back to the same bytes.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "hqm/hqm_framing.h"
#include "hqm/hqm_messages.h"

namespace {

struct Kind {
    HQMFrameLimits limits;
    size_t areaSize;
};

constexpr Kind kKinds[] = {
    {kHQMGreetingLimits, kHQMGreetingSize},
    {kHQMDataLoginReplyLimits, kHQMDataLoginReplySize},
    {kHQMPlayReplyLimits, kHQMPlayReplyMaxSize},
    {kHQMAudioFrameLimits, kHQMAudioFrameMaxSize},
    {HQMFrameLimits{0, 64}, 16},  // an area smaller than the longest body allowed
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const Kind& kind = kKinds[data[0] % std::size(kKinds)];
    const size_t segment = 1 + (data[1] & 0x3F);
    const bool failAtEnd = (data[1] & 0x80) != 0;
    const uint8_t* stream = data + 2;
    const size_t streamSize = size - 2;

    size_t position = 0;
    auto receive = [&](BYTE* buffer, int length) -> int {
        FUZZ_CHECK(length > 0);
        if (position == streamSize) {
            return failAtEnd ? -1 : 0;
        }
        const size_t count = std::min({streamSize - position, segment, size_t(length)});
        std::copy_n(stream + position, count, buffer);
        position += count;
        return static_cast<int>(count);
    };

    // An area of exactly its size on the heap, so that any write past it is caught.
    std::vector<BYTE> area(kind.areaSize);
    for (int message = 0; message < 64; ++message) {
        const size_t start = position;
        DWORD length = 0;
        if (!HQMReceiveFramed(receive, area, kind.limits, &length)) {
            break;
        }
        FUZZ_CHECK(length > 0 && length <= area.size());
        FUZZ_CHECK(position - start >= 4 + size_t(length));

        std::vector<BYTE> sent;
        auto send = [&](const BYTE* bytes, int count) -> int {
            sent.insert(sent.end(), bytes, bytes + count);
            return count;
        };
        FUZZ_CHECK(HQMSendFramed(send, std::span<const BYTE>(area.data(), length)));
        FUZZ_CHECK(sent.size() == 4 + size_t(length));
        FUZZ_CHECK(std::equal(sent.begin() + 4, sent.end(), stream + start + 4));
    }
    return 0;
}
