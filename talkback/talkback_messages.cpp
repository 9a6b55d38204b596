/*
 * Translates between the talk-back messages and their byte layouts, for both protocol variants.
 * The variant is chosen once from the server version and then selects the opening byte, block size
 * and length field form. Fixed records go through one pair of little-endian helpers at named
 * offsets, while a chunk is a length field followed by audio and a trailing time stamp. Parsers
 * check the size before they touch a byte and report failure through their result.
 */
#include "talkback/talkback_messages.h"

#include <cstring>

namespace {

// Greeting offsets.
constexpr size_t kGreetingAudioType = 4;
constexpr size_t kGreetingStatus = 8;
constexpr size_t kGreetingUserCount = 16;

// TalkbackInfo offsets.
constexpr size_t kInfoVersion = 0;
constexpr size_t kInfoCompressType = 4;
constexpr size_t kInfoFixed = 8;
constexpr size_t kInfoBlockSize = 16;

// Needs `offset` + 4 bytes in the span and does not check it; callers test the size first or pass
// a span of fixed size.
int32_t ReadInt32(std::span<const BYTE> bytes, size_t offset) {
    // Each byte is widened to DWORD before its shift, so a top byte of 0x80 or more does not shift
    // into the sign bit of an int. Bytes D4 17 00 00 give 0x17D4, which is 6100.
    const DWORD value =
        static_cast<DWORD>(bytes[offset]) | static_cast<DWORD>(bytes[offset + 1]) << 8 |
        static_cast<DWORD>(bytes[offset + 2]) << 16 | static_cast<DWORD>(bytes[offset + 3]) << 24;
    return static_cast<int32_t>(value);
}

void WriteInt32(std::span<BYTE> bytes, size_t offset, int32_t value) {
    const DWORD bits = static_cast<DWORD>(value);
    for (size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<BYTE>(bits >> (8 * i));
    }
}

bool IsDigit(BYTE byte) {
    return byte >= '0' && byte <= '9';
}

}  // namespace

TalkbackVariant TalkbackVariantFor(LONG serverVersion) {
    // The limit itself is framed: 6099 gives legacy, 6100 gives framed.
    return serverVersion >= kTalkbackFramedServerVersion ? TalkbackVariant::kFramed
                                                         : TalkbackVariant::kLegacy;
}

BYTE TalkbackOpeningByte(TalkbackVariant variant) {
    return variant == TalkbackVariant::kFramed ? kTalkbackFramedOpening : kTalkbackLegacyOpening;
}

int TalkbackBlockSize(TalkbackVariant variant) {
    return variant == TalkbackVariant::kFramed ? kTalkbackFramedBlockSize
                                               : kTalkbackLegacyBlockSize;
}

size_t TalkbackLengthFieldSize(TalkbackVariant variant) {
    return variant == TalkbackVariant::kFramed ? kTalkbackFramedLengthFieldSize
                                               : kTalkbackLegacyLengthFieldSize;
}

TalkbackLegacyAnswer TalkbackParseLegacyAnswer(std::span<const BYTE> answer) {
    TalkbackLegacyAnswer parsed{FALSE, 0, FALSE, 0};
    // The length decides the meaning. Two bytes without the mark set neither flag, so the run goes
    // on with the compression code already in force.
    if (answer.size() == 2 && answer[0] == kTalkbackRefusalMark) {
        parsed.refused = TRUE;
        parsed.userCount = answer[1];
    } else if (answer.size() == 1) {
        parsed.namesCode = TRUE;
        parsed.code = IsDigit(answer[0]) ? answer[0] - '0' : 0;
    }
    return parsed;
}

BOOL TalkbackParseGreeting(std::span<const BYTE> body, TalkbackGreeting* greeting) {
    // A longer body is accepted and its rest ignored; on FALSE, `greeting` is left untouched.
    if (body.size() < kTalkbackGreetingSize) {
        return FALSE;
    }
    greeting->audioType = ReadInt32(body, kGreetingAudioType);
    greeting->status = ReadInt32(body, kGreetingStatus);
    greeting->userCount = ReadInt32(body, kGreetingUserCount);
    return TRUE;
}

void TalkbackWriteLength(std::span<BYTE, 4> field, DWORD length) {
    WriteInt32(field, 0, static_cast<int32_t>(length));
}

DWORD TalkbackReadLength(std::span<const BYTE, 4> field) {
    return static_cast<DWORD>(ReadInt32(field, 0));
}

void TalkbackWriteInfo(std::span<BYTE, kTalkbackInfoSize> body, int32_t compressType,
                       int32_t blockSize) {
    // Clears the bytes no field covers, here 12..15 and 20..31, so it has to come before the
    // writes.
    std::memset(body.data(), 0, body.size());
    WriteInt32(body, kInfoVersion, kTalkbackInfoVersion);
    WriteInt32(body, kInfoCompressType, compressType);
    WriteInt32(body, kInfoFixed, kTalkbackInfoFixed);
    WriteInt32(body, kInfoBlockSize, blockSize);
}

BOOL TalkbackParseInfo(std::span<const BYTE> body, TalkbackInfo* info) {
    if (body.size() < kTalkbackInfoSize) {
        return FALSE;
    }
    info->version = ReadInt32(body, kInfoVersion);
    info->compressType = ReadInt32(body, kInfoCompressType);
    info->fixedValue = ReadInt32(body, kInfoFixed);
    info->blockSize = ReadInt32(body, kInfoBlockSize);
    return TRUE;
}

size_t TalkbackWriteChunkLength(TalkbackVariant variant, DWORD bodyLength,
                                std::span<BYTE, kTalkbackLengthFieldMaxSize> field) {
    std::memset(field.data(), 0, field.size());
    if (variant == TalkbackVariant::kFramed) {
        WriteInt32(field, 0, static_cast<int32_t>(bodyLength));
        return kTalkbackFramedLengthFieldSize;
    }
    // Decimal digits without leading zeros; a chunk body has at most 4 of them (3856), and
    // the field keeps the first six of a longer number.
    char digits[16];
    // Digits come out lowest first: 216 is stored as '6', '1', '2', and the second loop copies
    // them in reverse. The do-while gives a length of 0 the digit '0', because the parser refuses
    // a field without digits. A 32-bit value has at most 10 digits, so the array suffices.
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + bodyLength % 10);
        bodyLength /= 10;
    } while (bodyLength != 0);
    for (size_t i = 0; i < count && i < kTalkbackLegacyLengthFieldSize; ++i) {
        field[i] = static_cast<BYTE>(digits[count - 1 - i]);
    }
    return kTalkbackLegacyLengthFieldSize;
}

BOOL TalkbackParseChunkLength(TalkbackVariant variant, std::span<const BYTE> field,
                              DWORD* bodyLength) {
    if (field.size() < TalkbackLengthFieldSize(variant)) {
        return FALSE;
    }
    // Any 32-bit value is accepted here, so comparing the length with a buffer's size is left to
    // the caller.
    if (variant == TalkbackVariant::kFramed) {
        *bodyLength = static_cast<DWORD>(ReadInt32(field, 0));
        return TRUE;
    }
    DWORD value = 0;
    size_t digits = 0;
    // Six digits give at most 999999, so `value` cannot overflow.
    while (digits < kTalkbackLegacyLengthFieldSize && IsDigit(field[digits])) {
        value = value * 10 + static_cast<DWORD>(field[digits] - '0');
        ++digits;
    }
    if (digits == 0) {
        return FALSE;
    }
    // After the first non-digit only zero bytes may follow: '2', '1', '6', 0, 0, 0 gives 216, but
    // '2', '1', 0, '6', 0, 0 is refused.
    for (size_t i = digits; i < kTalkbackLegacyLengthFieldSize; ++i) {
        if (field[i] != 0) {
            return FALSE;
        }
    }
    *bodyLength = value;
    return TRUE;
}

size_t TalkbackWriteChunkBody(std::span<BYTE> body, std::span<const BYTE> audio,
                              const SYSTEMTIME& timeStamp) {
    const size_t length = audio.size() + kTalkbackTimeStampSize;
    // Returning 0 is unambiguous, since even a chunk without audio has a body of 16 bytes, its
    // time stamp.
    if (audio.size() > kTalkbackChunkAudioMaxSize || body.size() < length) {
        return 0;
    }
    // An empty span may hold a null pointer, which memcpy does not allow even for zero bytes.
    if (!audio.empty()) {
        std::memcpy(body.data(), audio.data(), audio.size());
    }
    std::memcpy(body.data() + audio.size(), &timeStamp, kTalkbackTimeStampSize);
    return length;
}

BOOL TalkbackParseChunkBody(std::span<const BYTE> body, TalkbackChunk* chunk) {
    if (body.size() < kTalkbackTimeStampSize) {
        return FALSE;
    }
    // The body carries no separate audio length; the stamp is simply its last 16 bytes, so a body
    // of 216 holds 200 bytes of audio.
    const size_t audioLength = body.size() - kTalkbackTimeStampSize;
    chunk->audio = body.first(audioLength);
    // Copied rather than read in place, because an odd audio length leaves the stamp unaligned.
    std::memcpy(&chunk->timeStamp, body.data() + audioLength, kTalkbackTimeStampSize);
    return TRUE;
}

size_t TalkbackWriteLegacyAcceptance(std::span<BYTE, kTalkbackLegacyAnswerMaxSize> answer,
                                     int32_t code) {
    // A code above 9 would need a second digit, and the parser takes a code only from a one-byte
    // answer.
    if (code < 0 || code > 9) {
        return 0;
    }
    answer[0] = static_cast<BYTE>('0' + code);
    answer[1] = 0;
    return 1;
}

size_t TalkbackWriteLegacyRefusal(std::span<BYTE, kTalkbackLegacyAnswerMaxSize> answer,
                                  BYTE userCount) {
    answer[0] = kTalkbackRefusalMark;
    answer[1] = userCount;
    return 2;
}

void TalkbackWriteGreeting(std::span<BYTE, kTalkbackGreetingSize> body,
                           const TalkbackGreeting& greeting) {
    // Bytes 0..3, 12..15 and 20..35 belong to no field written below and stay zero.
    std::memset(body.data(), 0, body.size());
    WriteInt32(body, kGreetingAudioType, greeting.audioType);
    WriteInt32(body, kGreetingStatus, greeting.status);
    WriteInt32(body, kGreetingUserCount, greeting.userCount);
}
