// Parses arbitrary bytes as every talk-back message a server or a control receives, and
// writes back what was parsed: a chunk body and its length field in both variants must
// parse back to what was written.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "talkback/talkback_messages.h"

// Gives the same bytes to each parser in turn, then takes them as a chunk body and writes that
// back. The order matters: a return from the chunk part ends the run, so the other parsers come
// first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<BYTE> bytes(data, data + size);
    const std::span<const BYTE> input(bytes);

    const TalkbackLegacyAnswer answer = TalkbackParseLegacyAnswer(input);
    // An answer is either a refusal or names a code, not both; the code is a single digit and the
    // user count fits a byte.
    FUZZ_CHECK(!(answer.refused && answer.namesCode));
    FUZZ_CHECK(answer.code >= 0 && answer.code <= 9);
    FUZZ_CHECK(answer.userCount >= 0 && answer.userCount <= 255);

    TalkbackGreeting greeting{};
    // Greeting and info are accepted on size alone, so the result must match the size test
    // exactly.
    FUZZ_CHECK(TalkbackParseGreeting(input, &greeting) == (size >= kTalkbackGreetingSize));
    TalkbackInfo info{};
    FUZZ_CHECK(TalkbackParseInfo(input, &info) == (size >= kTalkbackInfoSize));

    for (const TalkbackVariant variant : {TalkbackVariant::kLegacy, TalkbackVariant::kFramed}) {
        DWORD length = 0;
        // Only the legacy length has a bound to check, the largest number of six decimal digits.
        if (TalkbackParseChunkLength(variant, input, &length) &&
            variant == TalkbackVariant::kLegacy) {
            FUZZ_CHECK(length <= 999999);
        }
    }

    TalkbackChunk chunk{};
    if (!TalkbackParseChunkBody(input, &chunk)) {
        FUZZ_CHECK(size < kTalkbackTimeStampSize);
        return 0;
    }
    // A chunk body is a time stamp followed by audio, with no byte left over.
    FUZZ_CHECK(chunk.audio.size() + kTalkbackTimeStampSize == size);
    std::vector<BYTE> body(kTalkbackChunkBodyMaxSize);
    const size_t written = TalkbackWriteChunkBody(body, chunk.audio, chunk.timeStamp);
    // Audio above the maximum parses but cannot be written: the writer must give 0, and there is
    // nothing to compare.
    if (chunk.audio.size() > kTalkbackChunkAudioMaxSize) {
        FUZZ_CHECK(written == 0);
        return 0;
    }
    FUZZ_CHECK(written == size);
    FUZZ_CHECK(std::memcmp(body.data(), data, size) == 0);
    for (const TalkbackVariant variant : {TalkbackVariant::kLegacy, TalkbackVariant::kFramed}) {
        std::array<BYTE, kTalkbackLengthFieldMaxSize> field{};
        // The field's size depends on the variant, so the parser gets just the bytes that were
        // written and not the whole array.
        const size_t fieldSize =
            TalkbackWriteChunkLength(variant, static_cast<DWORD>(written), field);
        DWORD length = 0;
        FUZZ_CHECK(TalkbackParseChunkLength(variant, std::span(field).first(fieldSize), &length));
        FUZZ_CHECK(length == written);
    }
    return 0;
}
