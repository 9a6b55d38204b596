#pragma once
// The talk-back messages between the control and a server's audio port, built and parsed by
// pure functions over byte spans. Two variants: the legacy one (server version below 6100:
// opening byte 1, an answer of one or two bytes, 6-byte decimal length fields) and the
// framed one (opening byte 6, a length-prefixed greeting, a TalkbackInfo record, 32-bit
// length fields). Integers are little-endian. A writer fills a whole body: every byte it
// does not name is zero. A parser reads only inside the span it is given. Nothing here
// allocates, blocks or keeps state, so any thread may call any function.
//
// Example: a chunk of 200 encoded bytes goes out as the length 216 (legacy: the bytes
// '2', '1', '6', 0, 0, 0) followed by the 200 bytes and the chunk's 16-byte time stamp.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/system_time.h"
#include "platform/win_types.h"

enum class TalkbackVariant { kLegacy, kFramed };

// The framed variant serves servers of this version and above.
inline constexpr LONG kTalkbackFramedServerVersion = 6100;

inline constexpr BYTE kTalkbackLegacyOpening = 1;
inline constexpr BYTE kTalkbackFramedOpening = 6;

// Capture block sizes in bytes: 240 ms (legacy) and 120 ms (framed) of 8000 Hz 16-bit mono.
inline constexpr int kTalkbackLegacyBlockSize = 3840;
inline constexpr int kTalkbackFramedBlockSize = 1920;

// Legacy answer: at most 2 bytes; 'F' and a user count refuses.
inline constexpr size_t kTalkbackLegacyAnswerMaxSize = 2;
inline constexpr BYTE kTalkbackRefusalMark = 0x46;  // 'F'

// Framed greeting: the part of the body that is kept (a longer body's rest is dropped).
inline constexpr size_t kTalkbackGreetingSize = 36;
inline constexpr int32_t kTalkbackStatusTooManyUsers = 10;

inline constexpr size_t kTalkbackInfoSize = 32;
inline constexpr int32_t kTalkbackInfoVersion = 6100;  // offset 0
inline constexpr int32_t kTalkbackInfoFixed = 20;      // offset 8

// Chunk messages: length field, then the encoded audio and its time stamp.
inline constexpr size_t kTalkbackLegacyLengthFieldSize = 6;
inline constexpr size_t kTalkbackFramedLengthFieldSize = 4;
inline constexpr size_t kTalkbackLengthFieldMaxSize = 6;
inline constexpr size_t kTalkbackTimeStampSize = sizeof(SYSTEMTIME);
inline constexpr size_t kTalkbackChunkAudioMaxSize = 3840;  // one larger capture block
inline constexpr size_t kTalkbackChunkBodyMaxSize =
    kTalkbackChunkAudioMaxSize + kTalkbackTimeStampSize;

// The variant for a server version, its opening byte and its capture block size.
TalkbackVariant TalkbackVariantFor(LONG serverVersion);
BYTE TalkbackOpeningByte(TalkbackVariant variant);
int TalkbackBlockSize(TalkbackVariant variant);
size_t TalkbackLengthFieldSize(TalkbackVariant variant);

// What a legacy answer (the bytes of one receive, 1 or 2 of them) means.
struct TalkbackLegacyAnswer {
    BOOL refused;       // 2 bytes, the first 'F'
    int32_t userCount;  // the second byte (0..255) of a refusal
    BOOL namesCode;     // exactly 1 byte
    int32_t code;       // its decimal digit; 0 for a byte that is no digit
};
TalkbackLegacyAnswer TalkbackParseLegacyAnswer(std::span<const BYTE> answer);

// The fields of a framed greeting body that the control reads; the others are not
// interpreted. Parsing needs kTalkbackGreetingSize bytes.
struct TalkbackGreeting {
    int32_t audioType;  // compression type code for talk-back
    int32_t status;     // kTalkbackStatusTooManyUsers refuses
    int32_t userCount;  // reported with a refusal
};
BOOL TalkbackParseGreeting(std::span<const BYTE> body, TalkbackGreeting* greeting);

// The framed length word of a greeting or a TalkbackInfo: 32-bit little-endian.
void TalkbackWriteLength(std::span<BYTE, 4> field, DWORD length);
DWORD TalkbackReadLength(std::span<const BYTE, 4> field);

// TalkbackInfo, control to server, framed only.
struct TalkbackInfo {
    int32_t version;       // kTalkbackInfoVersion
    int32_t compressType;  // the code in force before this connection's greeting
    int32_t fixedValue;    // kTalkbackInfoFixed
    int32_t blockSize;     // the capture block size
};
void TalkbackWriteInfo(std::span<BYTE, kTalkbackInfoSize> body, int32_t compressType,
                       int32_t blockSize);
// FALSE for a body shorter than kTalkbackInfoSize.
BOOL TalkbackParseInfo(std::span<const BYTE> body, TalkbackInfo* info);

// The chunk length field of `bodyLength` into `field`; returns its size (4 or 6).
size_t TalkbackWriteChunkLength(TalkbackVariant variant, DWORD bodyLength,
                                std::span<BYTE, kTalkbackLengthFieldMaxSize> field);
// Reads a chunk length field of the variant's size. Legacy: decimal digits, then zero bytes
// up to the sixth; FALSE for anything else (no digit, a sign, a digit after a zero byte).
BOOL TalkbackParseChunkLength(TalkbackVariant variant, std::span<const BYTE> field,
                              DWORD* bodyLength);

// The chunk body: `audio` followed by the time stamp. Returns its length N, 0 when `body`
// is too small or the audio exceeds kTalkbackChunkAudioMaxSize.
size_t TalkbackWriteChunkBody(std::span<BYTE> body, std::span<const BYTE> audio,
                              const SYSTEMTIME& timeStamp);
// Splits a received body: FALSE when it is shorter than the time stamp.
struct TalkbackChunk {
    std::span<const BYTE> audio;  // inside the parsed body
    SYSTEMTIME timeStamp;
};
BOOL TalkbackParseChunkBody(std::span<const BYTE> body, TalkbackChunk* chunk);

// Server to control, written by a server: a legacy acceptance (one digit; returns 1, or 0
// for a code outside 0..9), a legacy refusal (returns 2) and a framed greeting body.
size_t TalkbackWriteLegacyAcceptance(std::span<BYTE, kTalkbackLegacyAnswerMaxSize> answer,
                                     int32_t code);
size_t TalkbackWriteLegacyRefusal(std::span<BYTE, kTalkbackLegacyAnswerMaxSize> answer,
                                  BYTE userCount);
void TalkbackWriteGreeting(std::span<BYTE, kTalkbackGreetingSize> body,
                           const TalkbackGreeting& greeting);
