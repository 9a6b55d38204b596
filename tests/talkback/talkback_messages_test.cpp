// The talk-back messages byte by byte: the variant choice, legacy answers, the framed
// greeting, TalkbackInfo and the chunk framing of both variants.

#include "talkback/talkback_messages.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// Taking ints lets one braced list mix characters such as 'F' with numbers above 127. The cast
// keeps the low eight bits, so 255 becomes 0xFF.
std::vector<BYTE> Bytes(std::initializer_list<int> values) {
    std::vector<BYTE> bytes;
    for (int value : values) {
        bytes.push_back(static_cast<BYTE>(value));
    }
    return bytes;
}

// The boundary lies between 6099 (legacy) and 6100 (framed); zero and negative versions fall on
// the legacy side. The variant returned for the version, not the expected one, goes into the other
// three calls, so a wrong choice also fails the checks that depend on it.
TEST(TalkbackVariantTest, VersionPicksOpeningByteBlockSizeAndLengthField) {
    struct Case {
        LONG version;
        TalkbackVariant variant;
        BYTE opening;
        int blockSize;
        size_t fieldSize;
    };
    const Case cases[] = {
        {6100, TalkbackVariant::kFramed, 6, 1920, 4}, {7000, TalkbackVariant::kFramed, 6, 1920, 4},
        {6099, TalkbackVariant::kLegacy, 1, 3840, 6}, {0, TalkbackVariant::kLegacy, 1, 3840, 6},
        {-1, TalkbackVariant::kLegacy, 1, 3840, 6},
    };
    for (const Case& c : cases) {
        // Adds the row's version to each failure message, which otherwise shows just the compared
        // values.
        SCOPED_TRACE(c.version);
        const TalkbackVariant variant = TalkbackVariantFor(c.version);
        EXPECT_EQ(variant, c.variant);
        EXPECT_EQ(TalkbackOpeningByte(variant), c.opening);
        EXPECT_EQ(TalkbackBlockSize(variant), c.blockSize);
        EXPECT_EQ(TalkbackLengthFieldSize(variant), c.fieldSize);
    }
}

// The number of bytes is weighed before their content: one byte names a code, two bytes starting
// with F are a refusal with a user count, and two other bytes or none at all count as accepted.
// That is why a lone F is no refusal, while F followed by 7 is one with 7 users.
TEST(TalkbackLegacyAnswerTest, MeaningDependsOnHowManyBytesCame) {
    struct Case {
        std::vector<BYTE> bytes;
        BOOL refused;
        // Read from the byte after F as an unsigned number, so 255 stays 255 and doesn't turn into
        // -1. It is 0 in the rows without a refusal.
        int32_t userCount;
        // Tells a code of 0 from no code at all: '0' gives TRUE with 0, but '2', '5' gives FALSE
        // with 0.
        BOOL namesCode;
        int32_t code;
    };
    const Case cases[] = {
        {Bytes({'3'}), FALSE, 0, TRUE, 3},
        {Bytes({'0'}), FALSE, 0, TRUE, 0},
        {Bytes({'9'}), FALSE, 0, TRUE, 9},
        {Bytes({'x'}), FALSE, 0, TRUE, 0},  // not a digit: code 0
        {Bytes({'F'}), FALSE, 0, TRUE, 0},  // a lone F names code 0
        {Bytes({'F', 7}), TRUE, 7, FALSE, 0},
        {Bytes({'F', 255}), TRUE, 255, FALSE, 0},
        {Bytes({'2', '5'}), FALSE, 0, FALSE, 0},  // accepted, code unchanged
        {Bytes({}), FALSE, 0, FALSE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const TalkbackLegacyAnswer answer = TalkbackParseLegacyAnswer(c.bytes);
        EXPECT_EQ(answer.refused, c.refused);
        EXPECT_EQ(answer.userCount, c.userCount);
        EXPECT_EQ(answer.namesCode, c.namesCode);
        EXPECT_EQ(answer.code, c.code);
    }
}

TEST(TalkbackLegacyAnswerTest, ServerAnswersParseBack) {
    std::array<BYTE, 2> answer{};
    ASSERT_EQ(TalkbackWriteLegacyAcceptance(answer, 4), 1u);
    EXPECT_EQ(answer[0], '4');
    // Just the one byte written is handed back. The whole two-byte array would be read as a
    // two-byte answer, which names no code.
    EXPECT_EQ(TalkbackParseLegacyAnswer(std::span(answer).first(1)).code, 4);
    // The code must fit a single digit, so 10 and -1 are both turned down with a written length of
    // 0.
    EXPECT_EQ(TalkbackWriteLegacyAcceptance(answer, 10), 0u);
    EXPECT_EQ(TalkbackWriteLegacyAcceptance(answer, -1), 0u);

    ASSERT_EQ(TalkbackWriteLegacyRefusal(answer, 7), 2u);
    // 0x46 is 'F'. The user count follows as a raw byte, 7, and not as the character '7'.
    EXPECT_EQ(answer, (std::array<BYTE, 2>{0x46, 7}));
}

TEST(TalkbackGreetingTest, FieldsAtTheirOffsetsAndShortBodiesRefused) {
    // The filler is nonzero, so a field read from a wrong offset doesn't pass as a plausible zero.
    std::vector<BYTE> body(40, 0xEE);
    // audioType 2 at 4, status 10 at 8, userCount 0x01020304 at 16.
    const BYTE fields[][5] = {{4, 2, 0, 0, 0}, {8, 10, 0, 0, 0}, {16, 4, 3, 2, 1}};
    for (const auto& field : fields) {
        // The first byte of a row is the offset in the body and the next four are the value, low
        // byte first: 4, 3, 2, 1 reads back as 0x01020304.
        std::memcpy(&body[field[0]], &field[1], 4);
    }
    TalkbackGreeting greeting{};
    ASSERT_TRUE(TalkbackParseGreeting(body, &greeting));
    EXPECT_EQ(greeting.audioType, 2);
    EXPECT_EQ(greeting.status, kTalkbackStatusTooManyUsers);
    EXPECT_EQ(greeting.userCount, 0x01020304);

    // The 40 bytes above were accepted, so extra bytes at the end do no harm, but 35 are too few.
    EXPECT_FALSE(TalkbackParseGreeting(std::span(body).first(35), &greeting));

    std::array<BYTE, kTalkbackGreetingSize> written{};
    // Any byte that the writer leaves alone stays 0xAA. The checks of bytes 0 and 35 below thus
    // prove that it clears the parts outside the three fields too.
    written.fill(0xAA);
    TalkbackWriteGreeting(written, TalkbackGreeting{5, 0, 3});
    TalkbackGreeting again{};
    ASSERT_TRUE(TalkbackParseGreeting(written, &again));
    EXPECT_EQ(again.audioType, 5);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.userCount, 3);
    EXPECT_EQ(written[0], 0);
    EXPECT_EQ(written[35], 0);
}

TEST(TalkbackInfoTest, WrittenByteForByte) {
    std::array<BYTE, kTalkbackInfoSize> body{};
    body.fill(0xCC);
    TalkbackWriteInfo(body, 1, 1920);
    // Starts as zeros, so the comparison of whole arrays also requires zeros in the gaps between
    // the fields, over the 0xCC put there before.
    std::array<BYTE, kTalkbackInfoSize> expected{};
    const BYTE version[] = {0xD4, 0x17, 0, 0};    // 6100
    const BYTE blockSize[] = {0x80, 0x07, 0, 0};  // 1920
    std::memcpy(&expected[0], version, 4);
    expected[4] = 1;
    // Neither this 20 nor the version 6100 is passed to TalkbackWriteInfo; the writer supplies
    // both itself.
    expected[8] = 20;
    std::memcpy(&expected[16], blockSize, 4);
    EXPECT_EQ(body, expected);

    TalkbackInfo info{};
    ASSERT_TRUE(TalkbackParseInfo(body, &info));
    EXPECT_EQ(info.version, 6100);
    EXPECT_EQ(info.compressType, 1);
    EXPECT_EQ(info.fixedValue, 20);
    EXPECT_EQ(info.blockSize, 1920);
    EXPECT_FALSE(TalkbackParseInfo(std::span(body).first(31), &info));
}

TEST(TalkbackLengthTest, GreetingLengthWordIsLittleEndian) {
    std::array<BYTE, 4> field{};
    // Four different bytes, so any swap of two of them shows.
    TalkbackWriteLength(field, 0x11223344);
    EXPECT_EQ(field, (std::array<BYTE, 4>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(TalkbackReadLength(field), 0x11223344u);
}

TEST(TalkbackChunkTest, TwoHundredEncodedBytesGoOutAs216InBothVariants) {
    std::vector<BYTE> audio(200);
    for (size_t i = 0; i < audio.size(); ++i) {
        // Multiplying by the odd number 7 keeps all 200 bytes different modulo 256, so audio that
        // is shifted or reordered can't compare equal.
        audio[i] = static_cast<BYTE>(i * 7);
    }
    const SYSTEMTIME stamp{2024, 2, 4, 29, 23, 59, 58, 999};
    std::array<BYTE, kTalkbackChunkBodyMaxSize> body{};
    // 200 bytes of audio and the 16 of a SYSTEMTIME make 216.
    ASSERT_EQ(TalkbackWriteChunkBody(body, audio, stamp), 216u);
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), body.begin()));
    // Eight 16-bit words, low byte first, right behind the audio: year 2024 is 0x07E8, then month
    // 2, weekday 4, day 29 and so on to 999 milliseconds, 0x03E7.
    const BYTE stampBytes[16] = {0xE8, 0x07, 2, 0, 4, 0, 29, 0, 23, 0, 59, 0, 58, 0, 0xE7, 0x03};
    EXPECT_EQ(std::memcmp(&body[200], stampBytes, 16), 0);

    TalkbackChunk chunk{};
    // The span is cut to the written length because the body has no audio length of its own: the
    // parser gets it as 216 - 16 = 200.
    ASSERT_TRUE(TalkbackParseChunkBody(std::span(body).first(216), &chunk));
    EXPECT_EQ(chunk.audio.size(), 200u);
    // The parsed audio points into the body and isn't a copy, so the body must outlive the chunk.
    EXPECT_EQ(chunk.audio.data(), body.data());
    EXPECT_EQ(std::memcmp(&chunk.timeStamp, &stamp, sizeof stamp), 0);

    std::array<BYTE, kTalkbackLengthFieldMaxSize> field{};
    field.fill(0xEE);
    ASSERT_EQ(TalkbackWriteChunkLength(TalkbackVariant::kLegacy, 216, field), 6u);
    EXPECT_EQ(field, (std::array<BYTE, 6>{'2', '1', '6', 0, 0, 0}));
    DWORD length = 0;
    ASSERT_TRUE(TalkbackParseChunkLength(TalkbackVariant::kLegacy, field, &length));
    EXPECT_EQ(length, 216u);

    field.fill(0xEE);
    ASSERT_EQ(TalkbackWriteChunkLength(TalkbackVariant::kFramed, 216, field), 4u);
    // 216 is 0xD8. The framed field is four bytes wide, and the parser below accepts the six-byte
    // array although its last two bytes are not part of the length.
    EXPECT_EQ(std::memcmp(field.data(), "\xD8\0\0\0", 4), 0);
    ASSERT_TRUE(TalkbackParseChunkLength(TalkbackVariant::kFramed, field, &length));
    EXPECT_EQ(length, 216u);
}

// Digits are left-aligned and padded with zero bytes. 999999 fills all six places and leaves no
// zero byte to end it, and a length of 0 is still written as the digit '0'.
TEST(TalkbackChunkTest, LegacyLengthFieldsOfEveryWidth) {
    struct Case {
        DWORD length;
        std::array<BYTE, 6> field;
    };
    const Case cases[] = {
        {16, {'1', '6', 0, 0, 0, 0}},
        {3856, {'3', '8', '5', '6', 0, 0}},
        {0, {'0', 0, 0, 0, 0, 0}},
        {999999, {'9', '9', '9', '9', '9', '9'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::array<BYTE, 6> field{};
        TalkbackWriteChunkLength(TalkbackVariant::kLegacy, c.length, field);
        EXPECT_EQ(field, c.field);
        // Starts at 1 so that the row with length 0 shows that the parser really stored its
        // result.
        DWORD parsed = 1;
        ASSERT_TRUE(TalkbackParseChunkLength(TalkbackVariant::kLegacy, field, &parsed));
        EXPECT_EQ(parsed, c.length);
    }
}

TEST(TalkbackChunkTest, MalformedLegacyLengthFieldsRefused) {
    const std::vector<BYTE> fields[] = {
        Bytes({0, 0, 0, 0, 0, 0}),          // no digit
        Bytes({'-', '1', 0, 0, 0, 0}),      // a sign
        Bytes({'2', 0, '1', 0, 0, 0}),      // a digit after the zero bytes
        Bytes({'2', '1', '6', ' ', 0, 0}),  // anything else after the digits
        Bytes({'2', '1', '6', 0, 0}),       // five bytes only
    };
    for (const std::vector<BYTE>& field : fields) {
        SCOPED_TRACE(testing::PrintToString(field));
        // A refused field must leave the caller's length as it was, so 77 has to survive.
        DWORD length = 77;
        EXPECT_FALSE(TalkbackParseChunkLength(TalkbackVariant::kLegacy, field, &length));
        EXPECT_EQ(length, 77u);
    }
}

TEST(TalkbackChunkTest, BodiesOutsideTheLimitsRefused) {
    const SYSTEMTIME stamp{};
    // Larger than any allowed body, so the first refusal below comes from the audio being one byte
    // too long and not from a lack of room.
    std::vector<BYTE> body(kTalkbackChunkBodyMaxSize + 100);
    std::vector<BYTE> audio(kTalkbackChunkAudioMaxSize + 1);
    EXPECT_EQ(TalkbackWriteChunkBody(body, audio, stamp), 0u);
    EXPECT_EQ(TalkbackWriteChunkBody(body, std::span(audio).first(3840), stamp), 3856u);
    // 200 + 16 needs 216 bytes, and the room is one byte short.
    EXPECT_EQ(
        TalkbackWriteChunkBody(std::span(body).first(215), std::span(audio).first(200), stamp), 0u);
    // Empty audio is allowed: the body is then the time stamp alone, which the parser accepts at
    // 16 bytes and refuses at 15.
    EXPECT_EQ(TalkbackWriteChunkBody(body, {}, stamp), 16u);

    TalkbackChunk chunk{};
    EXPECT_FALSE(TalkbackParseChunkBody(std::span(body).first(15), &chunk));
    ASSERT_TRUE(TalkbackParseChunkBody(std::span(body).first(16), &chunk));
    EXPECT_TRUE(chunk.audio.empty());
}

}  // namespace
