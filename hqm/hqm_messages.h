#pragma once
// The HQM messages of the command and data connections, built and parsed by pure functions
// over byte spans. A writer fills a whole body: every byte it does not name is zero. A
// parser reads only inside the span it is given and refuses (FALSE) a body that is too
// short for the fields it reads. Nothing here allocates, blocks or keeps state, so any
// thread may call any function. Integers are little-endian 32-bit values (the camera number
// is 16-bit); texts are fixed fields of single-byte characters, NUL-terminated where written.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/system_time.h"
#include "platform/win_types.h"

// Opening bytes, the one unframed byte sent right after connecting.
inline constexpr BYTE kHQMCommandOpening = 0x64;  // 'd'
inline constexpr BYTE kHQMDataOpening = 0x65;     // 'e'

// Every body that the control sends begins with this value; offset 4 holds the code.
inline constexpr int32_t kHQMRequestVersion = 7000;
inline constexpr int32_t kHQMLoginCode = 1;
inline constexpr int32_t kHQMPlayCode = 2;
inline constexpr int32_t kHQMTimeSyncCode = 6;
inline constexpr int32_t kHQMDataLoginCode = 20;

inline constexpr int32_t kHQMStatusTooManyUsers = 10;  // greeting status
inline constexpr int32_t kHQMReplyNoRecordings = 4;    // play reply code
inline constexpr int32_t kHQMFrameSilence = 8;         // audio frame types
inline constexpr int32_t kHQMFrameEndOfData = 9;

// The control's server version setting, and the version a greeting announces, must be
// above this for the link to run.
inline constexpr int32_t kOldServerVersion = 6100;

// Body sizes in bytes.
inline constexpr size_t kHQMGreetingSize = 80;  // the part of a greeting that is read
inline constexpr size_t kHQMLoginRequestSize = 56;
inline constexpr size_t kHQMDataLoginRequestSize = 64;
inline constexpr size_t kHQMDataLoginReplySize = 20;  // the part of the reply that is read
inline constexpr size_t kHQMPlayRequestSize = 60;
inline constexpr size_t kHQMPlayReplyMaxSize = 10240;
inline constexpr size_t kHQMPlayReplyHeaderSize = 704;
inline constexpr size_t kHQMRecordEntrySize = 704;
inline constexpr size_t kHQMPlayReplyMaxEntries = 13;  // 704 x 14 <= 10240 < 704 x 15
inline constexpr size_t kHQMTimeSyncRequestSize = 36;
inline constexpr size_t kHQMAudioFrameMaxSize = 4040;
inline constexpr size_t kHQMAudioFrameHeaderSize = 37;  // the audio begins here

// Text field sizes in bytes, the NUL included.
inline constexpr size_t kHQMLinkNameSize = 40;
inline constexpr size_t kHQMUserNameSize = 16;
inline constexpr size_t kHQMPasswordSize = 16;
inline constexpr size_t kHQMDateSize = 9;
inline constexpr size_t kHQMStartTimeSize = 10;
inline constexpr size_t kHQMEndTimeSize = 13;
inline constexpr size_t kHQMSyncTimeSize = 16;
inline constexpr size_t kHQMEntryTimeSize = 17;   // each time text of a recording entry
inline constexpr size_t kHQMTimeTextLength = 17;  // digits of a frame's time, no NUL

// Parsed texts keep one byte more than their wire field, so that a field the peer filled
// without a NUL still ends in one here.
struct HQMGreeting {
    int32_t serverVersion;
    int32_t audioType;  // compression type code of the data connection's audio
    int32_t status;
    int32_t userCount;
    int32_t linkId;
    char linkName[kHQMLinkNameSize + 1];
    int32_t linkParam;
};

struct HQMLoginRequest {
    char userName[kHQMUserNameSize + 1];
    char password[kHQMPasswordSize + 1];
};

struct HQMDataLoginRequest {
    int32_t linkId;
    char linkName[kHQMLinkNameSize + 1];
    int32_t linkParam;
};

struct HQMPlayRequest {
    char date[kHQMDateSize + 1];
    char startTime[kHQMStartTimeSize + 1];
    char endTime[kHQMEndTimeSize + 1];
    int32_t index;
    DWORD linkNumber;
    int16_t camera;
};

struct HQMTimeSyncRequest {
    char time[kHQMSyncTimeSize + 1];
};

struct HQMPlayReply {
    int32_t replyCode;
    int32_t recordCount;  // as sent, signed
    int32_t count;        // 0 when replyCode is 4, otherwise recordCount (may be negative)
};

struct HQMRecordTimes {
    std::string_view startTime;
    std::string_view endTime;
};

struct HQMAudioFrame {
    int32_t frameType;
    SYSTEMTIME time;    // from the time text; all zero for an end-of-data frame
    const BYTE* audio;  // inside the parsed body, audioLength bytes; audio frames only
    DWORD audioLength;
};

// Control to server. Texts are cut to their fields (one byte is kept for the NUL) and end
// at an embedded NUL.
void HQMWriteLoginRequest(std::span<BYTE, kHQMLoginRequestSize> body, std::string_view userName,
                          std::string_view password);
void HQMWriteDataLoginRequest(std::span<BYTE, kHQMDataLoginRequestSize> body,
                              const HQMGreeting& greeting);
void HQMWritePlayRequest(std::span<BYTE, kHQMPlayRequestSize> body, std::string_view date,
                         std::string_view startTime, std::string_view endTime, int32_t index,
                         int16_t camera, const HQMGreeting& greeting);
void HQMWriteTimeSyncRequest(std::span<BYTE, kHQMTimeSyncRequestSize> body, std::string_view time);

// Server to control, parsed by the control. A greeting needs 80 bytes, a play reply 12 (the
// fields up to the count), an audio frame 8 (its type) and 37 unless it is an end of data;
// an audio frame whose audioLength is negative or runs past the body is refused.
BOOL HQMParseGreeting(std::span<const BYTE> body, HQMGreeting* greeting);
BOOL HQMParsePlayReply(std::span<const BYTE> body, HQMPlayReply* reply);
BOOL HQMParseAudioFrame(std::span<const BYTE> body, HQMAudioFrame* frame);

// The start or end time text of recording `index` in a held play reply: up to its first NUL
// (a start time that fills its field runs on into the end time), never past the reply's
// end. Empty when index is negative or not below count, or the text would begin at or
// beyond the end of the reply.
std::string_view HQMRecordStartTime(std::span<const BYTE> reply, int32_t count, int32_t index);
std::string_view HQMRecordEndTime(std::span<const BYTE> reply, int32_t count, int32_t index);

// Server to control, written by a server. A play reply carries at most 13 entries, each
// time cut to 16 characters; it returns the body length, 0 when `body` is too small or
// there are too many entries. An audio frame returns its length (37 + audio), 0 when `body`
// is too small.
void HQMWriteGreeting(std::span<BYTE, kHQMGreetingSize> body, const HQMGreeting& greeting);
void HQMWriteDataLoginReply(std::span<BYTE, kHQMDataLoginReplySize> body);
size_t HQMWritePlayReply(std::span<BYTE> body, int32_t replyCode,
                         std::span<const HQMRecordTimes> entries);
size_t HQMWriteAudioFrame(std::span<BYTE> body, int32_t frameType, const SYSTEMTIME& time,
                          std::span<const BYTE> audio);

// Control to server, parsed by a server: FALSE when the body is shorter than the message or
// carries another code. HQMRequestCode gives the code at offset 4, -1 for a shorter body.
int32_t HQMRequestCode(std::span<const BYTE> body);
BOOL HQMParseLoginRequest(std::span<const BYTE> body, HQMLoginRequest* request);
BOOL HQMParseDataLoginRequest(std::span<const BYTE> body, HQMDataLoginRequest* request);
BOOL HQMParsePlayRequest(std::span<const BYTE> body, HQMPlayRequest* request);
BOOL HQMParseTimeSyncRequest(std::span<const BYTE> body, HQMTimeSyncRequest* request);

// The link number of a play request: the last five characters of linkName (up to its NUL)
// read as a hexadecimal number as strtoul reads it; no digits give 0, a minus sign negates
// modulo 2^32. Example: "LINK00ABC" gives 0xABC, "LINK12G45" gives 0x12.
DWORD HQMLinkNumber(std::string_view linkName);

// A time text of 17 digits (year 4, month 2, day 2, hour 2, minute 2, second 2,
// milliseconds 3) into the record. Each group is read as atoi reads it (no digits give 0);
// a NUL, or the end of `text`, ends the text and the groups behind it give 0. No range
// check; each value is kept modulo 2^16; the day of the week is 0.
void HQMTimeTextToSystemTime(std::string_view text, SYSTEMTIME* time);

// The record as "%04d%02d%02d%02d%02d%02d%03d" (the day of the week left out; a number wider
// than its minimum is written whole), NUL-terminated. Returns the length: 17 for every
// valid date, at most 35.
inline constexpr size_t kHQMTimeTextCapacity = 36;
size_t HQMFormatTimeText(const SYSTEMTIME& time, std::span<char, kHQMTimeTextCapacity> text);
