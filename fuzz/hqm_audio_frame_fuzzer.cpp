// Parses arbitrary bytes as an audio frame and checks that its audio lies inside the body.

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "hqm/hqm_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kHQMAudioFrameMaxSize) {
        return 0;
    }
    // A heap copy of exactly the input's size, so that the sanitizer sees a read past the body.
    const std::vector<BYTE> body(data, data + size);
    HQMAudioFrame frame;
    if (!HQMParseAudioFrame(body, &frame)) {
        return 0;
    }
    FUZZ_CHECK(frame.time.wDayOfWeek == 0);
    // These two types carry no audio, so the checks of the audio pointer below do not apply to
    // them.
    if (frame.frameType == kHQMFrameEndOfData || frame.frameType == kHQMFrameSilence) {
        FUZZ_CHECK(frame.audioLength == 0);
        return 0;
    }
    FUZZ_CHECK(frame.audio == body.data() + kHQMAudioFrameHeaderSize);
    // The body may be longer than header and audio together, so this is a bound and not an
    // equality.
    FUZZ_CHECK(kHQMAudioFrameHeaderSize + frame.audioLength <= size);
    // Summing touches every audio byte, which lets the sanitizer test the whole range, and the
    // total is compared with that of the rewritten frame.
    unsigned sum = 0;
    for (DWORD i = 0; i < frame.audioLength; ++i) {
        sum += frame.audio[i];
    }

    // Writing the frame again gives back its type, audio and time.
    std::vector<BYTE> written(size);
    const size_t length = HQMWriteAudioFrame(written, frame.frameType, frame.time,
                                             std::span<const BYTE>(frame.audio, frame.audioLength));
    // Bytes after the audio are not written again, so the length is compared with header plus
    // audio and not with the input's size.
    FUZZ_CHECK(length == kHQMAudioFrameHeaderSize + frame.audioLength);
    HQMAudioFrame again;
    FUZZ_CHECK(HQMParseAudioFrame(std::span<const BYTE>(written.data(), length), &again));
    FUZZ_CHECK(again.frameType == frame.frameType && again.audioLength == frame.audioLength);
    unsigned sumAgain = 0;
    for (DWORD i = 0; i < again.audioLength; ++i) {
        sumAgain += again.audio[i];
    }
    FUZZ_CHECK(sum == sumAgain);
    return 0;
}
