/*
 * Lays out and reads back the fixed-offset message bodies for both ends of an HQM link. Request
 * writers run ClearBody first, which zeroes the body and stamps version and code, then place
 * fields with StoreInt32 and WriteText. Parsers check the size, and for requests the code through
 * HasCode, before the unchecked LoadInt32 and ReadText touch the bytes. A parsed greeting feeds
 * later requests: its link fields return in the data login, and its link name becomes the link
 * number of a play request. A play reply is read in two steps, HQMParsePlayReply for the count,
 * then RecordText for single texts.
 */
#include "hqm/hqm_messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Greeting offsets.
constexpr size_t kGreetingVersion = 0;
constexpr size_t kGreetingAudioType = 4;
constexpr size_t kGreetingStatus = 8;
constexpr size_t kGreetingUserCount = 16;
constexpr size_t kGreetingLinkId = 24;
constexpr size_t kGreetingLinkName = 28;
constexpr size_t kGreetingLinkParam = 68;

// Login request offsets and fixed values.
constexpr size_t kLoginFixed20 = 8;
constexpr size_t kLoginFixed400 = 16;
constexpr size_t kLoginUserName = 20;
constexpr size_t kLoginPassword = 36;

// Data login request offsets.
constexpr size_t kDataLoginLinkId = 8;
constexpr size_t kDataLoginLinkName = 12;
constexpr size_t kDataLoginLinkParam = 52;

// Play request offsets.
constexpr size_t kPlayDate = 16;
// The three texts abut: the date's 9 bytes end at 25, the start time's 10 at 35 and the end time's
// 13 at 48, where the index begins, so a changed field size moves the offsets behind it.
constexpr size_t kPlayStartTime = 25;
constexpr size_t kPlayEndTime = 35;
constexpr size_t kPlayIndex = 48;
constexpr size_t kPlayLinkNumber = 52;
constexpr size_t kPlayCamera = 56;

constexpr size_t kSyncTime = 20;

// Play reply offsets; entry offsets count from the start of each entry.
constexpr size_t kReplyCode = 4;
constexpr size_t kReplyRecordCount = 8;
constexpr size_t kReplyCountEnd = 12;
constexpr size_t kEntryStartTime = 4;
constexpr size_t kEntryEndTime = 21;

// Audio frame offsets.
constexpr size_t kFrameType = 4;
constexpr size_t kFrameAudioLength = 16;
constexpr size_t kFrameTimeText = 20;
constexpr size_t kFrameTypeEnd = 8;

constexpr size_t kRequestVersion = 0;
constexpr size_t kRequestCode = 4;

// Shifting out single bytes gives little-endian order on any host and needs no alignment: 7000
// (0x1B58) is stored as 58 1B 00 00. There is no bounds check, so the caller must ensure that
// offset + 4 fits the body.
void StoreInt32(std::span<BYTE> body, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        body[offset + i] = static_cast<BYTE>(value >> (8 * i));
    }
}

int32_t LoadInt32(std::span<const BYTE> body, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        // Widened before the shift, since a byte promotes to int and 0x80 or more shifted by 24
        // would reach its sign bit.
        value |= static_cast<uint32_t>(body[offset + i]) << (8 * i);
    }
    return static_cast<int32_t>(value);
}

// The characters of `text` up to its first NUL, at most `maxChars` of them.
std::string_view TextPart(std::string_view text, size_t maxChars) {
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        text = text.substr(0, nul);
    }
    return text.substr(0, std::min(text.size(), maxChars));
}

// Writes `text` into the field at `offset`, cut so that a NUL fits; the rest stays zero.
void WriteText(std::span<BYTE> body, size_t offset, size_t fieldSize, std::string_view text) {
    const std::string_view part = TextPart(text, fieldSize - 1);
    // No NUL is written here: it is the zero left by the earlier clearing, so a body must be
    // cleared before its texts go in.
    std::memcpy(body.data() + offset, part.data(), part.size());
}

// Copies the field at `offset` up to its first NUL into `out` (fieldSize + 1 bytes), which
// always ends in a NUL.
void ReadText(std::span<const BYTE> body, size_t offset, size_t fieldSize, char* out) {
    const BYTE* field = body.data() + offset;
    const BYTE* end = std::find(field, field + fieldSize, BYTE{0});
    const size_t length = static_cast<size_t>(end - field);
    std::memcpy(out, field, length);
    // Clears the whole tail, so nothing of an earlier text stays in a reused struct; 16 characters
    // without a NUL in a 16-byte field still get one zero, at out[16].
    std::memset(out + length, 0, fieldSize + 1 - length);
}

// Must come before any field is stored, because it wipes the whole body.
void ClearBody(std::span<BYTE> body, int32_t code) {
    std::fill(body.begin(), body.end(), BYTE{0});
    StoreInt32(body, kRequestVersion, kHQMRequestVersion);
    StoreInt32(body, kRequestCode, static_cast<uint32_t>(code));
}

bool HasCode(std::span<const BYTE> body, size_t size, int32_t code) {
    // The size test comes first so that the code is read only from a body long enough to hold it.
    // Longer bodies pass, and the version is not compared.
    return body.size() >= size && LoadInt32(body, kRequestCode) == code;
}

bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // Negative for a non-digit, which is how HQMLinkNumber finds the end of its number.
    return -1;
}

// One group of a time text, read as atoi reads it; `group` may hold NUL bytes.
int DecimalGroup(const char* group, size_t width) {
    size_t i = 0;
    while (i < width && IsSpace(group[i])) {
        ++i;
    }
    bool negative = false;
    if (i < width && (group[i] == '+' || group[i] == '-')) {
        negative = group[i] == '-';
        ++i;
    }
    int value = 0;
    for (; i < width && group[i] >= '0' && group[i] <= '9'; ++i) {
        value = value * 10 + (group[i] - '0');
    }
    return negative ? -value : value;
}

std::string_view RecordText(std::span<const BYTE> reply, int32_t count, int32_t index,
                            size_t entryOffset) {
    if (index < 0 || index >= count) {
        return {};
    }
    // The reply header is as large as an entry, so entry 0 begins at 704 and its end time at 704 +
    // 21 = 725.
    const size_t begin = kHQMRecordEntrySize * (static_cast<size_t>(index) + 1) + entryOffset;
    // The count is the sender's claim and may exceed what arrived: in a 1408-byte reply the start
    // time of index 1 would begin at 1412, so the result is empty.
    if (begin >= reply.size()) {
        return {};
    }
    const auto* text = reinterpret_cast<const char*>(reply.data() + begin);
    const size_t available = reply.size() - begin;
    // The view points into the reply, so it is valid only as long as those bytes are.
    return std::string_view(text, strnlen(text, available));
}

}  // namespace

void HQMWriteLoginRequest(std::span<BYTE, kHQMLoginRequestSize> body, std::string_view userName,
                          std::string_view password) {
    ClearBody(body, kHQMLoginCode);
    StoreInt32(body, kLoginFixed20, 20);
    StoreInt32(body, kLoginFixed400, 400);
    WriteText(body, kLoginUserName, kHQMUserNameSize, userName);
    WriteText(body, kLoginPassword, kHQMPasswordSize, password);
}

// Hands the server back the link fields of its own greeting, so the greeting must be parsed first.
// WriteText would not do for the name: it would cut one that fills all 40 bytes to 39.
void HQMWriteDataLoginRequest(std::span<BYTE, kHQMDataLoginRequestSize> body,
                              const HQMGreeting& greeting) {
    ClearBody(body, kHQMDataLoginCode);
    StoreInt32(body, kDataLoginLinkId, static_cast<uint32_t>(greeting.linkId));
    // The name goes back as it came, up to and including its NUL, at most the whole field.
    const size_t length = strnlen(greeting.linkName, kHQMLinkNameSize);
    std::memcpy(body.data() + kDataLoginLinkName, greeting.linkName, length);
    StoreInt32(body, kDataLoginLinkParam, static_cast<uint32_t>(greeting.linkParam));
}

void HQMWritePlayRequest(std::span<BYTE, kHQMPlayRequestSize> body, std::string_view date,
                         std::string_view startTime, std::string_view endTime, int32_t index,
                         int16_t camera, const HQMGreeting& greeting) {
    ClearBody(body, kHQMPlayCode);
    WriteText(body, kPlayDate, kHQMDateSize, date);
    WriteText(body, kPlayStartTime, kHQMStartTimeSize, startTime);
    WriteText(body, kPlayEndTime, kHQMEndTimeSize, endTime);
    StoreInt32(body, kPlayIndex, static_cast<uint32_t>(index));
    StoreInt32(body, kPlayLinkNumber,
               HQMLinkNumber(std::string_view(greeting.linkName, kHQMLinkNameSize)));
    // Taken as unsigned so that a negative camera is split by its bit pattern: 258 is sent as 02
    // 01, -1 as FF FF.
    const auto cameraBits = static_cast<uint16_t>(camera);
    body[kPlayCamera] = static_cast<BYTE>(cameraBits);
    body[kPlayCamera + 1] = static_cast<BYTE>(cameraBits >> 8);
}

void HQMWriteTimeSyncRequest(std::span<BYTE, kHQMTimeSyncRequestSize> body, std::string_view time) {
    ClearBody(body, kHQMTimeSyncCode);
    WriteText(body, kSyncTime, kHQMSyncTimeSize, time);
}

BOOL HQMParseGreeting(std::span<const BYTE> body, HQMGreeting* greeting) {
    // One check covers each read below, the last of which ends at byte 72; on FALSE the struct is
    // untouched.
    if (greeting == nullptr || body.size() < kHQMGreetingSize) {
        return FALSE;
    }
    greeting->serverVersion = LoadInt32(body, kGreetingVersion);
    greeting->audioType = LoadInt32(body, kGreetingAudioType);
    greeting->status = LoadInt32(body, kGreetingStatus);
    greeting->userCount = LoadInt32(body, kGreetingUserCount);
    greeting->linkId = LoadInt32(body, kGreetingLinkId);
    ReadText(body, kGreetingLinkName, kHQMLinkNameSize, greeting->linkName);
    greeting->linkParam = LoadInt32(body, kGreetingLinkParam);
    return TRUE;
}

BOOL HQMParsePlayReply(std::span<const BYTE> body, HQMPlayReply* reply) {
    if (reply == nullptr || body.size() < kReplyCountEnd) {
        return FALSE;
    }
    reply->replyCode = LoadInt32(body, kReplyCode);
    reply->recordCount = LoadInt32(body, kReplyRecordCount);
    // The no-recordings code overrides whatever count was sent. A negative count is passed on, and
    // RecordText then finds every index out of range and gives empty texts.
    reply->count = reply->replyCode == kHQMReplyNoRecordings ? 0 : reply->recordCount;
    return TRUE;
}

// Checks the length in stages, as each frame type needs more of the body. A FALSE after the first
// check can leave the type and time filled in, so the frame is to be used only after TRUE.
BOOL HQMParseAudioFrame(std::span<const BYTE> body, HQMAudioFrame* frame) {
    if (frame == nullptr || body.size() < kFrameTypeEnd) {
        return FALSE;
    }
    *frame = HQMAudioFrame{};
    frame->frameType = LoadInt32(body, kFrameType);
    if (frame->frameType == kHQMFrameEndOfData) {
        return TRUE;
    }
    // The header must be whole before its time text, bytes 20 to 36, is read; this also keeps the
    // subtraction in the audio length check from wrapping below zero.
    if (body.size() < kHQMAudioFrameHeaderSize) {
        return FALSE;
    }
    const auto* timeText = reinterpret_cast<const char*>(body.data() + kFrameTimeText);
    HQMTimeTextToSystemTime(std::string_view(timeText, kHQMTimeTextLength), &frame->time);
    // A silence frame gives only its time: its length field is not looked at, and audio stays
    // null.
    if (frame->frameType == kHQMFrameSilence) {
        return TRUE;
    }
    const int32_t audioLength = LoadInt32(body, kFrameAudioLength);
    // The sign is tested first, because a negative length cast to size_t would be huge. A 100-byte
    // body allows at most 63 bytes of audio.
    if (audioLength < 0 ||
        static_cast<size_t>(audioLength) > body.size() - kHQMAudioFrameHeaderSize) {
        return FALSE;
    }
    // Not a copy: the body must stay alive and unchanged while the audio is in use.
    frame->audio = body.data() + kHQMAudioFrameHeaderSize;
    frame->audioLength = static_cast<DWORD>(audioLength);
    return TRUE;
}

std::string_view HQMRecordStartTime(std::span<const BYTE> reply, int32_t count, int32_t index) {
    return RecordText(reply, count, index, kEntryStartTime);
}

std::string_view HQMRecordEndTime(std::span<const BYTE> reply, int32_t count, int32_t index) {
    return RecordText(reply, count, index, kEntryEndTime);
}

void HQMWriteGreeting(std::span<BYTE, kHQMGreetingSize> body, const HQMGreeting& greeting) {
    std::fill(body.begin(), body.end(), BYTE{0});
    StoreInt32(body, kGreetingVersion, static_cast<uint32_t>(greeting.serverVersion));
    StoreInt32(body, kGreetingAudioType, static_cast<uint32_t>(greeting.audioType));
    StoreInt32(body, kGreetingStatus, static_cast<uint32_t>(greeting.status));
    StoreInt32(body, kGreetingUserCount, static_cast<uint32_t>(greeting.userCount));
    StoreInt32(body, kGreetingLinkId, static_cast<uint32_t>(greeting.linkId));
    // The view leaves out the struct's 41st byte, and WriteText keeps a byte for the NUL, so at
    // most 39 characters of the name are sent.
    WriteText(body, kGreetingLinkName, kHQMLinkNameSize,
              std::string_view(greeting.linkName, kHQMLinkNameSize));
    StoreInt32(body, kGreetingLinkParam, static_cast<uint32_t>(greeting.linkParam));
}

void HQMWriteDataLoginReply(std::span<BYTE, kHQMDataLoginReplySize> body) {
    // The control reads none of it; the reply echoes the data login code.
    std::fill(body.begin(), body.end(), BYTE{0});
    StoreInt32(body, kRequestCode, kHQMDataLoginCode);
}

size_t HQMWritePlayReply(std::span<BYTE> body, int32_t replyCode,
                         std::span<const HQMRecordTimes> entries) {
    // Three entries take 704 + 3 x 704 = 2816 bytes. Both limits are tested before anything is
    // written, so a refused call leaves the body as it was.
    const size_t length = kHQMPlayReplyHeaderSize + kHQMRecordEntrySize * entries.size();
    if (entries.size() > kHQMPlayReplyMaxEntries || body.size() < length) {
        return 0;
    }
    // Only the part in use is cleared, which WriteText relies on for its NULs; bytes behind it
    // keep their old content.
    const std::span<BYTE> reply = body.first(length);
    std::fill(reply.begin(), reply.end(), BYTE{0});
    StoreInt32(reply, kReplyCode, static_cast<uint32_t>(replyCode));
    StoreInt32(reply, kReplyRecordCount, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t entry = kHQMRecordEntrySize * (i + 1);
        WriteText(reply, entry + kEntryStartTime, kHQMEntryTimeSize, entries[i].startTime);
        WriteText(reply, entry + kEntryEndTime, kHQMEntryTimeSize, entries[i].endTime);
    }
    return length;
}

size_t HQMWriteAudioFrame(std::span<BYTE> body, int32_t frameType, const SYSTEMTIME& time,
                          std::span<const BYTE> audio) {
    const size_t length = kHQMAudioFrameHeaderSize + audio.size();
    if (body.size() < length) {
        return 0;
    }
    // Only the header needs zeroing, since the audio overwrites everything behind it up to the
    // returned length.
    std::fill(body.begin(), body.begin() + kHQMAudioFrameHeaderSize, BYTE{0});
    StoreInt32(body, kFrameType, static_cast<uint32_t>(frameType));
    StoreInt32(body, kFrameAudioLength, static_cast<uint32_t>(audio.size()));
    char text[kHQMTimeTextCapacity];
    HQMFormatTimeText(time, text);
    // Exactly 17 characters go in, without the NUL: the field ends at 37, where the audio begins.
    std::memcpy(body.data() + kFrameTimeText, text, kHQMTimeTextLength);
    std::copy(audio.begin(), audio.end(), body.begin() + kHQMAudioFrameHeaderSize);
    return length;
}

int32_t HQMRequestCode(std::span<const BYTE> body) {
    // A body under 8 bytes gives -1, which matches none of the request codes.
    return body.size() < kRequestCode + 4 ? -1 : LoadInt32(body, kRequestCode);
}

BOOL HQMParseLoginRequest(std::span<const BYTE> body, HQMLoginRequest* request) {
    if (request == nullptr || !HasCode(body, kHQMLoginRequestSize, kHQMLoginCode)) {
        return FALSE;
    }
    ReadText(body, kLoginUserName, kHQMUserNameSize, request->userName);
    ReadText(body, kLoginPassword, kHQMPasswordSize, request->password);
    return TRUE;
}

// A name that fills all 40 wire bytes, as HQMWriteDataLoginRequest may send it, survives whole
// because linkName has a 41st byte for the NUL.
BOOL HQMParseDataLoginRequest(std::span<const BYTE> body, HQMDataLoginRequest* request) {
    if (request == nullptr || !HasCode(body, kHQMDataLoginRequestSize, kHQMDataLoginCode)) {
        return FALSE;
    }
    request->linkId = LoadInt32(body, kDataLoginLinkId);
    ReadText(body, kDataLoginLinkName, kHQMLinkNameSize, request->linkName);
    request->linkParam = LoadInt32(body, kDataLoginLinkParam);
    return TRUE;
}

BOOL HQMParsePlayRequest(std::span<const BYTE> body, HQMPlayRequest* request) {
    if (request == nullptr || !HasCode(body, kHQMPlayRequestSize, kHQMPlayCode)) {
        return FALSE;
    }
    ReadText(body, kPlayDate, kHQMDateSize, request->date);
    ReadText(body, kPlayStartTime, kHQMStartTimeSize, request->startTime);
    ReadText(body, kPlayEndTime, kHQMEndTimeSize, request->endTime);
    request->index = LoadInt32(body, kPlayIndex);
    request->linkNumber = static_cast<DWORD>(LoadInt32(body, kPlayLinkNumber));
    // The two bytes are joined as unsigned and only then made signed, so FF FF comes back as -1,
    // matching HQMWritePlayRequest.
    request->camera =
        static_cast<int16_t>(static_cast<uint16_t>(body[kPlayCamera] | body[kPlayCamera + 1] << 8));
    return TRUE;
}

BOOL HQMParseTimeSyncRequest(std::span<const BYTE> body, HQMTimeSyncRequest* request) {
    if (request == nullptr || !HasCode(body, kHQMTimeSyncRequestSize, kHQMTimeSyncCode)) {
        return FALSE;
    }
    ReadText(body, kSyncTime, kHQMSyncTimeSize, request->time);
    return TRUE;
}

// Cuts at the NUL first and takes the last five characters after that, so padding never counts.
// "AB 0x1F" leaves " 0x1F" and gives 31, while "LINK0x1F" leaves "K0x1F", which starts with no
// digit and gives 0.
DWORD HQMLinkNumber(std::string_view linkName) {
    std::string_view text = TextPart(linkName, linkName.size());
    if (text.size() > 5) {
        text = text.substr(text.size() - 5);
    }
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // A 0x with no digit behind it reads as the number 0, which is what skipping it gives.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        i += 2;
    }
    // At most five digits are left, so the value stays within 0xFFFFF and cannot overflow.
    DWORD value = 0;
    for (; i < text.size() && HexDigit(text[i]) >= 0; ++i) {
        value = value * 16 + static_cast<DWORD>(HexDigit(text[i]));
    }
    // Unsigned subtraction wraps, so a text of "-1" gives 0xFFFFFFFF.
    return negative ? 0u - value : value;
}

void HQMTimeTextToSystemTime(std::string_view text, SYSTEMTIME* time) {
    if (time == nullptr) {
        return;
    }
    // The zeroed copy lets the loop read all 17 positions at fixed offsets even when the text is
    // shorter: "20240131" gives year 2024, month 1, day 31 and zeros for the rest.
    char chars[kHQMTimeTextLength] = {};
    const std::string_view part = TextPart(text, kHQMTimeTextLength);
    std::memcpy(chars, part.data(), part.size());

    constexpr size_t kWidths[7] = {4, 2, 2, 2, 2, 2, 3};
    WORD values[7];
    size_t offset = 0;
    for (size_t group = 0; group < 7; ++group) {
        // The cast wraps a negative group, so "-1" becomes 65535.
        values[group] = static_cast<WORD>(DecimalGroup(chars + offset, kWidths[group]));
        offset += kWidths[group];
    }
    *time =
        SYSTEMTIME{values[0], values[1], 0, values[2], values[3], values[4], values[5], values[6]};
}

// Seven 16-bit numbers take at most five digits each, so 35 characters and the NUL always fit the
// 36 bytes. 31 January 2024, 08:05:09.007 gives "20240131080509007".
size_t HQMFormatTimeText(const SYSTEMTIME& time, std::span<char, kHQMTimeTextCapacity> text) {
    const int length = std::snprintf(
        text.data(), text.size(), "%04u%02u%02u%02u%02u%02u%03u", unsigned{time.wYear},
        unsigned{time.wMonth}, unsigned{time.wDay}, unsigned{time.wHour}, unsigned{time.wMinute},
        unsigned{time.wSecond}, unsigned{time.wMilliseconds});
    return length < 0 ? 0 : static_cast<size_t>(length);
}
