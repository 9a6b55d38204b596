/*
 * Checks the wire format of the HQM messages byte by byte, without a socket or a thread. Writers
 * fill fixed-size buffers, which are compared with bodies patched together by hand or handed back
 * to the matching parsers. The later tests feed parsers and text readers with short, over-full,
 * unterminated or negative input, to fix where reading has to stop. The tests share only the
 * helpers below, so they can run in any order. A changed offset or field width has to be changed
 * in the expected bodies here as well.
 */
#include "hqm/hqm_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// A body of `size` zero bytes with little-endian integers and texts patched in.
struct Body {
    // The zero fill matters: a byte that no patch touches is expected to be zero, so padding and
    // terminators are compared too.
    explicit Body(size_t size) : bytes(size, 0) {}
    // Stores the lowest byte first, whatever the byte order of the host: 7000 is 0x1B58 and
    // becomes 58 1B 00 00. The checked at() throws on a wrong offset instead of writing past the
    // body. Returning the body lets the patches be chained.
    Body& Int(size_t offset, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            bytes.at(offset + i) = static_cast<BYTE>(value >> (8 * i));
        }
        return *this;
    }
    // Writes no NUL of its own. A text ends at the zero fill behind it, or runs into the next
    // field when it is as wide as its own, which several tests below rely on.
    Body& Text(size_t offset, std::string_view text) {
        for (size_t i = 0; i < text.size(); ++i) {
            bytes.at(offset + i) = static_cast<BYTE>(text[i]);
        }
        return *this;
    }
    Body& Byte(size_t offset, BYTE value) {
        bytes.at(offset) = value;
        return *this;
    }
    // A view, not a copy. A temporary body lives to the end of the full expression, long enough
    // for one parser call; a result that points into the body needs a named one.
    std::span<const BYTE> Span() const { return bytes; }
    Bytes bytes;
};

// The id has four different bytes, so a swapped byte order shows, and the negative parameter shows
// a lost sign. The copy stops at the size of the name field; a shorter name is followed by the
// zeros of the initializer.
HQMGreeting GreetingWithLink(std::string_view linkName) {
    HQMGreeting greeting{};
    greeting.serverVersion = 7000;
    greeting.linkId = 0x01020304;
    greeting.linkParam = -2;
    std::memcpy(greeting.linkName, linkName.data(), std::min(linkName.size(), kHQMLinkNameSize));
    return greeting;
}

std::string Repeat(char c, size_t count) {
    return std::string(count, c);
}

// The buffers start uninitialized and are reused from case to case, so a writer that left a gap
// unwritten could leave stray bytes where zeros are expected. Each result is copied out before the
// next write overwrites it.
TEST(HQMMessages, WritersProduceExactBytes) {
    struct Case {
        const char* name;
        Bytes written;
        Bytes expected;
    };
    std::vector<Case> cases;

    BYTE login[kHQMLoginRequestSize];
    HQMWriteLoginRequest(login, "admin", "1234");
    // The user name field covers bytes 20 to 35 and the password field bytes 36 to 51, 16 bytes
    // each with the terminator.
    cases.push_back({"login", Bytes(login, login + sizeof login),
                     Body(56)
                         .Int(0, 7000)
                         .Int(4, 1)
                         .Int(8, 20)
                         .Int(16, 400)
                         .Text(20, "admin")
                         .Text(36, "1234")
                         .bytes});

    // User name and password are cut to 15 characters so that the NUL fits.
    HQMWriteLoginRequest(login, Repeat('u', 20), Repeat('p', 16));
    // Bytes 35 and 51 have to stay zero. Without the first one, a reader that looks for a NUL
    // would run from the user name straight into the password at 36.
    cases.push_back({"login cut", Bytes(login, login + sizeof login),
                     Body(56)
                         .Int(0, 7000)
                         .Int(4, 1)
                         .Int(8, 20)
                         .Int(16, 400)
                         .Text(20, Repeat('u', 15))
                         .Text(36, Repeat('p', 15))
                         .bytes});

    BYTE dataLogin[kHQMDataLoginRequestSize];
    HQMWriteDataLoginRequest(dataLogin, GreetingWithLink("LINK00ABC"));
    // The name field starts at 12 and is 40 bytes wide, so the link parameter follows at 52. As a
    // 32-bit value, -2 is stored as FE FF FF FF.
    cases.push_back({"data login", Bytes(dataLogin, dataLogin + sizeof dataLogin),
                     Body(64)
                         .Int(0, 7000)
                         .Int(4, 20)
                         .Int(8, 0x01020304)
                         .Text(12, "LINK00ABC")
                         .Int(52, static_cast<uint32_t>(-2))
                         .bytes});

    // A link name that filled its 40 bytes without a NUL goes back as all 40 bytes.
    HQMWriteDataLoginRequest(dataLogin, GreetingWithLink(Repeat('N', 40)));
    // The name now reaches byte 51 and the parameter starts right behind it, with no terminator
    // between them. Cutting the name to 39 characters, as the login texts are cut, would send back
    // a different name from the one the server gave.
    cases.push_back({"data login full name", Bytes(dataLogin, dataLogin + sizeof dataLogin),
                     Body(64)
                         .Int(0, 7000)
                         .Int(4, 20)
                         .Int(8, 0x01020304)
                         .Text(12, Repeat('N', 40))
                         .Int(52, static_cast<uint32_t>(-2))
                         .bytes});

    BYTE play[kHQMPlayRequestSize];
    // The value at 52 is not passed in but derived from the link name: the last five characters of
    // LINK00ABC are 00ABC, read as hexadecimal 0xABC. The camera takes two bytes only, so -2 is FE
    // FF at 56 and bytes 58 and 59 stay zero.
    HQMWritePlayRequest(play, "20240229", "100000", "120000", 3, -2, GreetingWithLink("LINK00ABC"));
    cases.push_back({"play", Bytes(play, play + sizeof play),
                     Body(60)
                         .Int(0, 7000)
                         .Int(4, 2)
                         .Text(16, "20240229")
                         .Text(25, "100000")
                         .Text(35, "120000")
                         .Int(48, 3)
                         .Int(52, 0xABC)
                         .Byte(56, 0xFE)
                         .Byte(57, 0xFF)
                         .bytes});

    // Over-long texts are cut to their fields: 8, 9 and 12 characters.
    HQMWritePlayRequest(play, "2024022901", "1000000000", "1200000000000", -1, 7,
                        GreetingWithLink("AB"));
    // Each text field is one byte wider than its longest text: 16 to 24, 25 to 34 and 35 to 47.
    // The date thus loses its last two characters and the start time its last one, and each keeps
    // a NUL before the next field. The index -1 is stored as four FF bytes.
    cases.push_back({"play cut", Bytes(play, play + sizeof play),
                     Body(60)
                         .Int(0, 7000)
                         .Int(4, 2)
                         .Text(16, "20240229")
                         .Text(25, "100000000")
                         .Text(35, "120000000000")
                         .Int(48, 0xFFFFFFFF)
                         .Int(52, 0xAB)
                         .Byte(56, 7)
                         .bytes});

    BYTE sync[kHQMTimeSyncRequestSize];
    HQMWriteTimeSyncRequest(sync, "20240229101010");
    // The text field runs from 20 to the end of the 36 bytes, which gives 15 characters and a NUL.
    cases.push_back({"time sync", Bytes(sync, sync + sizeof sync),
                     Body(36).Int(0, 7000).Int(4, 6).Text(20, "20240229101010").bytes});
    HQMWriteTimeSyncRequest(sync, "20240229101010999");
    // 17 characters go in and 15 come out, so the milliseconds 999 are reduced to a single 9.
    cases.push_back({"time sync cut", Bytes(sync, sync + sizeof sync),
                     Body(36).Int(0, 7000).Int(4, 6).Text(20, "202402291010109").bytes});

    // A text ends at an embedded NUL; nothing behind it reaches the wire.
    HQMWriteTimeSyncRequest(sync, std::string_view("2024\0junk", 9));
    // The buffer still holds the longer text of the case before, so this also shows that the rest
    // of the field is cleared after a short text.
    cases.push_back({"time sync NUL", Bytes(sync, sync + sizeof sync),
                     Body(36).Int(0, 7000).Int(4, 6).Text(20, "2024").bytes});

    BYTE greeting[kHQMGreetingSize];
    HQMGreeting fields = GreetingWithLink("LINK00001");
    fields.audioType = 2;
    fields.status = 10;
    fields.userCount = 5;
    HQMWriteGreeting(greeting, fields);
    // The server's side of the link fields: the id at 24, the name at 28 to 67 and the parameter
    // at 68. The data login carries the same three at 8, 12 and 52, so the offsets can't be shared
    // between the two messages.
    cases.push_back({"greeting", Bytes(greeting, greeting + sizeof greeting),
                     Body(80)
                         .Int(0, 7000)
                         .Int(4, 2)
                         .Int(8, 10)
                         .Int(16, 5)
                         .Int(24, 0x01020304)
                         .Text(28, "LINK00001")
                         .Int(68, static_cast<uint32_t>(-2))
                         .bytes});

    BYTE dataLoginReply[kHQMDataLoginReplySize];
    HQMWriteDataLoginReply(dataLoginReply);
    // Apart from the 20 at offset 4, the same code the data login request carries, the reply is
    // zero.
    cases.push_back({"data login reply",
                     Bytes(dataLoginReply, dataLoginReply + sizeof dataLoginReply),
                     Body(20).Int(4, 20).bytes});

    // Larger than the message on purpose: the returned length, not the buffer size, decides what
    // is compared.
    BYTE frame[64];
    const BYTE audio[3] = {0xAA, 0xBB, 0xCC};
    const SYSTEMTIME time{2024, 2, 4, 29, 23, 59, 59, 999};
    const size_t frameLength = HQMWriteAudioFrame(frame, 1, time, audio);
    // The 17 digits of the time fill bytes 20 to 36 and have no NUL; the audio starts directly
    // behind them at 37. With three audio bytes the frame is 37 + 3 = 40 bytes long. The day of
    // week, 4 here, isn't sent.
    cases.push_back({"audio frame", Bytes(frame, frame + frameLength),
                     Body(40)
                         .Int(4, 1)
                         .Int(16, 3)
                         .Text(20, "20240229235959999")
                         .Byte(37, 0xAA)
                         .Byte(38, 0xBB)
                         .Byte(39, 0xCC)
                         .bytes});

    // A mismatch doesn't end the loop, so one run names each writer that differs.
    for (const Case& c : cases) {
        EXPECT_EQ(c.written, c.expected) << c.name;
    }
}

// Unlike the byte comparison above, this shows that writer and parser agree with each other. It
// would miss an offset moved in both of them, so both tests are needed.
TEST(HQMMessages, RequestsRoundTripThroughTheServerParsers) {
    BYTE login[kHQMLoginRequestSize];
    HQMWriteLoginRequest(login, "operator", "s3cret");
    HQMLoginRequest parsedLogin{};
    ASSERT_TRUE(HQMParseLoginRequest(login, &parsedLogin));
    EXPECT_STREQ(parsedLogin.userName, "operator");
    EXPECT_STREQ(parsedLogin.password, "s3cret");
    EXPECT_EQ(HQMRequestCode(login), kHQMLoginCode);

    const HQMGreeting greeting = GreetingWithLink("LINK0002A");
    BYTE dataLogin[kHQMDataLoginRequestSize];
    HQMWriteDataLoginRequest(dataLogin, greeting);
    HQMDataLoginRequest parsedDataLogin{};
    ASSERT_TRUE(HQMParseDataLoginRequest(dataLogin, &parsedDataLogin));
    EXPECT_EQ(parsedDataLogin.linkId, greeting.linkId);
    EXPECT_STREQ(parsedDataLogin.linkName, "LINK0002A");
    EXPECT_EQ(parsedDataLogin.linkParam, greeting.linkParam);

    BYTE play[kHQMPlayRequestSize];
    // The camera is sent as 16 bits: -300 is 0xFED4, stored as D4 FE. Read back without its sign
    // it would be 65236.
    HQMWritePlayRequest(play, "20240229", "235959", "235959999", 12, -300, greeting);
    HQMPlayRequest parsedPlay{};
    ASSERT_TRUE(HQMParsePlayRequest(play, &parsedPlay));
    EXPECT_STREQ(parsedPlay.date, "20240229");
    EXPECT_STREQ(parsedPlay.startTime, "235959");
    EXPECT_STREQ(parsedPlay.endTime, "235959999");
    EXPECT_EQ(parsedPlay.index, 12);
    // The request carries only the number taken from the link name, not the name: the last five
    // characters of LINK0002A are 0002A, which is 0x2A.
    EXPECT_EQ(parsedPlay.linkNumber, 0x2Au);
    EXPECT_EQ(parsedPlay.camera, -300);

    BYTE sync[kHQMTimeSyncRequestSize];
    HQMWriteTimeSyncRequest(sync, "20240229101010");
    HQMTimeSyncRequest parsedSync{};
    ASSERT_TRUE(HQMParseTimeSyncRequest(sync, &parsedSync));
    EXPECT_STREQ(parsedSync.time, "20240229101010");

    // Each parser refuses another message's code and a body one byte short.
    EXPECT_FALSE(HQMParseLoginRequest(sync, &parsedLogin));
    EXPECT_FALSE(
        HQMParsePlayRequest(std::span<const BYTE>(play, kHQMPlayRequestSize - 1), &parsedPlay));
    EXPECT_FALSE(HQMParseDataLoginRequest(login, &parsedDataLogin));
    EXPECT_FALSE(HQMParseTimeSyncRequest(std::span<const BYTE>(sync, 35), &parsedSync));
    // The code takes up bytes 4 to 7, so eight bytes are the least that can hold one; a shorter
    // body gives -1 instead of a read past its end.
    EXPECT_EQ(HQMRequestCode(std::span<const BYTE>(sync, 7)), -1);
}

// The fields touch: 16 letters u end at byte 35, the password starts at 36 and the letters A at
// 52. Looking for a NUL alone would return a user name with the password attached, so the parser
// has to stop at the field width and end its copies itself.
TEST(HQMMessages, ServerTextsWithoutNulStayInsideTheirFields) {
    // A foreign client that fills the user name and password fields without a NUL.
    const Body login = Body(56)
                           .Int(0, 7000)
                           .Int(4, 1)
                           .Text(20, Repeat('u', 16))
                           .Text(36, Repeat('p', 16))
                           .Int(52, 0x41414141);
    HQMLoginRequest parsed{};
    ASSERT_TRUE(HQMParseLoginRequest(login.Span(), &parsed));
    EXPECT_EQ(std::string(parsed.userName), Repeat('u', 16));
    EXPECT_EQ(std::string(parsed.password), Repeat('p', 16));
}

TEST(HQMMessages, GreetingIsReadFromItsFirst80Bytes) {
    const Body greeting = Body(100)
                              .Int(0, 7001)
                              .Int(4, 3)
                              .Int(8, 10)
                              .Int(16, 42)
                              .Int(24, 77)
                              .Text(28, "LINK00ABC")
                              .Int(68, 99)
                              .Int(80, 0xFFFFFFFF);
    HQMGreeting parsed{};
    // The last field read here ends at byte 71, yet 79 bytes are refused: the parser asks for the
    // whole 80-byte greeting, not just for the fields it uses.
    EXPECT_FALSE(HQMParseGreeting(greeting.Span().first(79), &parsed));
    ASSERT_TRUE(HQMParseGreeting(greeting.Span().first(80), &parsed));
    EXPECT_EQ(parsed.serverVersion, 7001);
    EXPECT_EQ(parsed.audioType, 3);
    EXPECT_EQ(parsed.status, 10);
    EXPECT_EQ(parsed.userCount, 42);
    EXPECT_EQ(parsed.linkId, 77);
    EXPECT_STREQ(parsed.linkName, "LINK00ABC");
    EXPECT_EQ(parsed.linkParam, 99);
    // The 20 bytes behind the greeting change nothing; the FF bytes at 80 must not show up in a
    // field.
    ASSERT_TRUE(HQMParseGreeting(greeting.Span(), &parsed));
    EXPECT_EQ(parsed.linkParam, 99);

    // A link name without a NUL is kept whole and ends where its field ends.
    const Body fullName = Body(80).Text(28, Repeat('7', 40)).Int(68, 0x37373737);
    // The parameter at 68 consists of the same character 7 as the name, so a name read past its
    // field would come out four characters longer.
    ASSERT_TRUE(HQMParseGreeting(fullName.Span(), &parsed));
    EXPECT_EQ(std::string(parsed.linkName), Repeat('7', 40));
    EXPECT_EQ(parsed.linkParam, 0x37373737);
}

TEST(HQMMessages, PlayReplyCountAndEntryTexts) {
    const HQMRecordTimes entries[] = {{"20240229100000", "20240229100100"},
                                      {"20240229110000", "20240229110100"},
                                      {"20240229120000", "20240229120100"}};
    BYTE reply[kHQMPlayReplyMaxSize];
    const size_t length = HQMWritePlayReply(reply, 0, entries);
    // The reply takes one block of 704 bytes more than it has entries: 704 * (3 + 1) = 2816.
    ASSERT_EQ(length, 704u * 4);
    const std::span<const BYTE> body(reply, length);

    HQMPlayReply parsed{};
    ASSERT_TRUE(HQMParsePlayReply(body, &parsed));
    EXPECT_EQ(parsed.replyCode, 0);
    EXPECT_EQ(parsed.count, 3);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(HQMRecordStartTime(body, parsed.count, i), entries[i].startTime);
        EXPECT_EQ(HQMRecordEndTime(body, parsed.count, i), entries[i].endTime);
    }
    // Valid indices run from 0 to count - 1. Outside that range the readers return an empty text,
    // so a caller needn't check the index first.
    EXPECT_EQ(HQMRecordStartTime(body, parsed.count, -1), "");
    EXPECT_EQ(HQMRecordEndTime(body, parsed.count, 3), "");
    // The start time of entry 1 sits at 708 + 704, its end time at 725 + 704.
    EXPECT_EQ(std::memcmp(reply + 708 + 704, "20240229110000", 15), 0);
    // Comparing 15 bytes takes in the NUL behind the 14 digits. The two offsets differ by 17, the
    // width of the start time field.
    EXPECT_EQ(std::memcmp(reply + 725 + 704, "20240229110100", 15), 0);
}

TEST(HQMMessages, PlayReplyLimits) {
    HQMPlayReply parsed{};
    // The count ends at byte 11, so 12 bytes are the shortest reply that can be parsed.
    EXPECT_FALSE(HQMParsePlayReply(Body(11).Span(), &parsed));

    // Code 4 means no recordings whatever the count says.
    const Body none = Body(704).Int(4, 4).Int(8, 5);
    ASSERT_TRUE(HQMParsePlayReply(none.Span(), &parsed));
    // Two counts are kept: recordCount as the server sent it, and count as the one to pass to the
    // text readers, which code 4 forces to 0.
    EXPECT_EQ(parsed.recordCount, 5);
    EXPECT_EQ(parsed.count, 0);
    EXPECT_EQ(HQMRecordStartTime(none.Span(), parsed.count, 0), "");

    // A negative count gives no readable entry.
    const Body negative = Body(704 * 2).Int(8, static_cast<uint32_t>(-3)).Text(708, "0930");
    ASSERT_TRUE(HQMParsePlayReply(negative.Span(), &parsed));
    // The negative count is passed on unchanged. The text at 708 exists, but index 0 isn't below
    // -3, so it isn't read.
    EXPECT_EQ(parsed.count, -3);
    EXPECT_EQ(HQMRecordStartTime(negative.Span(), parsed.count, 0), "");

    // A count larger than the entries sent: missing entries read as empty texts.
    const Body short12 = Body(12).Int(8, 2);
    // Parsing succeeds although both announced entries are absent. The check against the reply's
    // length is thus left to the text readers: entry 0 would start at 708, far behind the 12 bytes
    // present.
    ASSERT_TRUE(HQMParsePlayReply(short12.Span(), &parsed));
    EXPECT_EQ(HQMRecordStartTime(short12.Span(), parsed.count, 0), "");
    EXPECT_EQ(HQMRecordEndTime(short12.Span(), parsed.count, 1), "");

    // A start time that fills its 17 bytes runs on into the end time behind it.
    const Body full = Body(704 * 2).Int(8, 1).Text(708, "ABCDEFGHIJKLMNOPQ").Text(725, "END");
    // The reader stops at a NUL or at the end of the reply, not at the field width: 17 letters
    // from 708 to 724, then END from 725, make 20 characters.
    EXPECT_EQ(HQMRecordStartTime(full.Span(), 1, 0), "ABCDEFGHIJKLMNOPQEND");
    EXPECT_EQ(HQMRecordEndTime(full.Span(), 1, 0), "END");

    // Texts without any NUL end with the reply, never past it.
    const Body cut = Body(730).Text(708, Repeat('9', 22));
    // The text covers bytes 708 to 729, the last 22 of the reply. The end time starts at 725,
    // which leaves it 730 - 725 = 5 characters; with the reply cut to 725 bytes it starts exactly
    // at the end and is empty.
    EXPECT_EQ(HQMRecordStartTime(cut.Span(), 1, 0), Repeat('9', 22));
    EXPECT_EQ(HQMRecordEndTime(cut.Span(), 1, 0), Repeat('9', 5));
    EXPECT_EQ(HQMRecordEndTime(cut.Span().first(725), 1, 0), "");

    // The writer refuses more entries than one reply of 10240 bytes holds.
    std::vector<HQMRecordTimes> many(kHQMPlayReplyMaxEntries + 1, HQMRecordTimes{"1", "2"});
    BYTE reply[kHQMPlayReplyMaxSize];
    // 14 entries would need 704 * 15 = 10560 bytes, more than 10240. The writer returns 0 instead
    // of sending a shortened list.
    EXPECT_EQ(HQMWritePlayReply(reply, 0, many), 0u);
    many.pop_back();
    // 13 entries are the most that fit: 704 * 14 = 9856 bytes.
    EXPECT_EQ(HQMWritePlayReply(reply, 0, many), 704u * 14);
}

TEST(HQMMessages, AudioFrameLimits) {
    HQMAudioFrame frame{};
    // The frame type takes up bytes 4 to 7, so seven bytes can't hold it.
    EXPECT_FALSE(HQMParseAudioFrame(Body(7).Span(), &frame));

    // End of data needs nothing beyond its type.
    ASSERT_TRUE(HQMParseAudioFrame(Body(8).Int(4, 9).Span(), &frame));
    EXPECT_EQ(frame.frameType, kHQMFrameEndOfData);

    // Silence needs its time text; it carries no audio whatever audioLength says.
    EXPECT_FALSE(HQMParseAudioFrame(Body(36).Int(4, 8).Span(), &frame));
    // 37 bytes is the least that holds the time text, 20 to 36. The length of 500 would be refused
    // in an audio frame of this size; here it is neither checked nor passed on.
    ASSERT_TRUE(HQMParseAudioFrame(
        Body(37).Int(4, 8).Int(16, 500).Text(20, "20240229235959999").Span(), &frame));
    EXPECT_EQ(frame.frameType, kHQMFrameSilence);
    EXPECT_EQ(frame.time.wYear, 2024);
    EXPECT_EQ(frame.time.wMilliseconds, 999);
    EXPECT_EQ(frame.audioLength, 0u);

    // Audio: exactly L - 37 bytes pass, one more or a negative length is refused.
    const Body audio = Body(40)
                           .Int(4, 1)
                           .Int(16, 3)
                           .Text(20, "20240101000000000")
                           .Byte(37, 1)
                           .Byte(38, 2)
                           .Byte(39, 3);
    ASSERT_TRUE(HQMParseAudioFrame(audio.Span(), &frame));
    EXPECT_EQ(frame.audioLength, 3u);
    // The parser hands out a pointer into the body and copies nothing, so the received bytes have
    // to outlive the use of the frame.
    EXPECT_EQ(frame.audio, audio.bytes.data() + 37);
    EXPECT_EQ(frame.time.wDay, 1);
    Body longer = audio;
    longer.Int(16, 4);
    EXPECT_FALSE(HQMParseAudioFrame(longer.Span(), &frame));
    // As a signed number this is the lowest 32-bit value. It is below the 3 bytes available, so a
    // signed check for too large a length alone would let it through.
    longer.Int(16, 0x80000000u);
    EXPECT_FALSE(HQMParseAudioFrame(longer.Span(), &frame));
}

// The name is first cut at a NUL, then its last five characters are read the way strtoul reads
// base 16: white space, sign and 0x prefix are accepted and the first other character ends the
// number. In the last case, taking the five characters before looking for the NUL would give
// 0xDEF.
TEST(HQMMessages, LinkNumberReadsTheLastFiveCharactersAsHex) {
    struct Case {
        std::string_view linkName;
        DWORD expected;
    };
    const Case cases[] = {
        {"ABC", 0xABC},       // shorter than five: the whole text
        {"LINK12G45", 0x12},  // reading stops at G
        {"LINKXYZWV", 0},     // no hex digit
        {"", 0},
        {"LINK00abc", 0xABC},  // either case
        {"NAMEBCDEF", 0xBCDEF},
        {"LINK0x01F", 0x1F},                         // 0x prefix
        {"LINK-0x1A", 0xFFFFFFE6},                   // a minus sign negates modulo 2^32
        {"LI   +f", 0xF},                            // leading white space and plus
        {"0xZZ", 0},                                 // "0x" without digits reads as 0
        {std::string_view("ABC\0DEFGH", 9), 0xABC},  // the name ends at its NUL
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HQMLinkNumber(c.linkName), c.expected) << c.linkName;
    }
}

// The text is split by position into widths 4, 2, 2, 2, 2, 2 and 3, and each piece is read on its
// own as a decimal number. In the fourth case -001 becomes -1, which is 65535 in 16 bits, and x1
// becomes 0. A NUL ends the whole text, not just its piece: digits follow it in the sixth case,
// yet the hour is 0.
TEST(HQMMessages, TimeTextToRecord) {
    struct Case {
        std::string_view text;
        SYSTEMTIME expected;  // day of week always 0
    };
    const Case cases[] = {
        {"20240229235959999", {2024, 2, 0, 29, 23, 59, 59, 999}},
        {"99991399999999999", {9999, 13, 0, 99, 99, 99, 99, 999}},  // no range check
        {"2024 2 1 0 0 0  7", {2024, 2, 0, 1, 0, 0, 0, 7}},         // blanks before digits
        {"-001+1-1x1a1b1c1d", {65535, 1, 0, 65535, 0, 0, 0, 0}},    // signs, then stops
        {"abcdefghijklmnopq", {0, 0, 0, 0, 0, 0, 0, 0}},
        {std::string_view("2024022\09235959999", 17), {2024, 2, 0, 2, 0, 0, 0, 0}},  // NUL
        {"20240229", {2024, 2, 0, 29, 0, 0, 0, 0}},                   // the text ends early
        {"20240229235959999123", {2024, 2, 0, 29, 23, 59, 59, 999}},  // 17 characters read
    };
    for (const Case& c : cases) {
        // Starts with ones so that a field the function left alone, the day of week included,
        // would differ from the expected zero.
        SYSTEMTIME time{1, 1, 1, 1, 1, 1, 1, 1};
        HQMTimeTextToSystemTime(c.text, &time);
        EXPECT_EQ(std::memcmp(&time, &c.expected, sizeof time), 0) << c.text;
    }
}

// The widths are minimums: short numbers get leading zeros, wide ones aren't cut. Seven fields of
// 65535 give 7 * 5 = 35 characters, so the capacity has to be at least 36 with the NUL. The
// returned length leaves the NUL out.
TEST(HQMMessages, RecordToTimeText) {
    struct Case {
        SYSTEMTIME time;
        const char* expected;
    };
    const Case cases[] = {
        {{2024, 2, 4, 29, 23, 59, 59, 999}, "20240229235959999"},
        {{1, 1, 0, 2, 3, 4, 5, 6}, "00010102030405006"},
        {{}, "00000000000000000"},
        {{65535, 65535, 0, 65535, 65535, 65535, 65535, 65535},
         "65535655356553565535655356553565535"},  // wider numbers are written whole
    };
    for (const Case& c : cases) {
        char text[kHQMTimeTextCapacity];
        EXPECT_EQ(HQMFormatTimeText(c.time, text), std::strlen(c.expected));
        EXPECT_STREQ(text, c.expected);
    }

    // Every valid record survives the trip to 17 digits and back (day of week aside).
    const SYSTEMTIME time{1999, 12, 5, 31, 7, 8, 9, 10};
    char text[kHQMTimeTextCapacity];
    HQMFormatTimeText(time, text);
    SYSTEMTIME back{};
    HQMTimeTextToSystemTime(text, &back);
    SYSTEMTIME expected = time;
    // The text has no place for the day of week, so the 5 is lost on the way and comes back as 0.
    expected.wDayOfWeek = 0;
    EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0);

    // A frame carries only the first 17 characters of an over-wide time.
    BYTE frame[kHQMAudioFrameHeaderSize];
    const SYSTEMTIME wide{12345, 1, 0, 2, 3, 4, 5, 6};
    ASSERT_EQ(HQMWriteAudioFrame(frame, kHQMFrameSilence, wide, {}), kHQMAudioFrameHeaderSize);
    // The five-digit year makes the text 18 characters long, 123450102030405006. The frame has
    // room for 17, so the final 6 is dropped rather than written into the audio.
    EXPECT_EQ(std::memcmp(frame + 20, "12345010203040500", 17), 0);
}

}  // namespace
