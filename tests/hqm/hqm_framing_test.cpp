/*
 * Checks the length-prefixed framing of HQM messages in memory, without a socket. The receive and
 * send functions take a callable in place of a connection, so each test hands them a scripted
 * object and afterwards reads the state it kept: how far a peer was read, or which writes a sender
 * took. Received bytes are built by a helper that lets the declared length differ from the body
 * really delivered. The last test joins both directions by feeding a sender's recorded writes to a
 * peer.
 */
#include "hqm/hqm_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "hqm/hqm_messages.h"

namespace {

using Bytes = std::vector<BYTE>;

// Builds a message as it travels: the length word, low byte first, then `bodyBytes` bytes counting
// up from `fill` and wrapping at 256. The two sizes are independent, so Framed(10, 6) promises ten
// bytes and delivers six. Nothing here limits `length`; 0x80000010 simply becomes 10 00 00 80.
Bytes Framed(uint32_t length, size_t bodyBytes, BYTE fill = 0x5A) {
    Bytes bytes = {static_cast<BYTE>(length), static_cast<BYTE>(length >> 8),
                   static_cast<BYTE>(length >> 16), static_cast<BYTE>(length >> 24)};
    for (size_t i = 0; i < bodyBytes; ++i) {
        bytes.push_back(static_cast<BYTE>(fill + i));
    }
    return bytes;
}

// A peer whose bytes arrive in segments of at most `segment` bytes; after the last byte it
// reports the connection closed (0) or, with `failAtEnd`, an error (-1).
struct ScriptedPeer {
    Bytes bytes;
    size_t segment = 1;
    bool failAtEnd = false;
    size_t position = 0;
    int calls = 0;

    int operator()(BYTE* buffer, int length) {
        ++calls;
        // Once everything is handed out, each further call gives the same answer, so a reader that
        // retries gets no new data.
        if (position == bytes.size()) {
            return failAtEnd ? -1 : 0;
        }
        // Bounding the count by the request as well keeps the peer honest: bytes not asked for
        // stay for the next call. The cast is needed because std::min over a list takes a single
        // type.
        const size_t count = std::min({bytes.size() - position, segment, size_t(length)});
        std::copy_n(bytes.begin() + position, count, buffer);
        position += count;
        return static_cast<int>(count);
    }
};

// A sending side that records each call and accepts at most `accept` bytes per call; a
// negative `accept` reports an error.
struct RecordingSender {
    // The default is far above the size of the messages here, so a write is split only when a test
    // asks for it.
    explicit RecordingSender(int accept = 1 << 30) : accept(accept) {}

    int accept;
    std::vector<Bytes> writes;

    int operator()(const BYTE* data, int length) {
        // An error leaves `writes` untouched, whereas an `accept` of 0 still records an empty
        // write.
        if (accept < 0) {
            return -1;
        }
        const int count = std::min(length, accept);
        writes.emplace_back(data, data + count);
        return count;
    }
};

TEST(HQMFraming, MessageArrivesOneByteAtATime) {
    ScriptedPeer peer{Framed(100, 100)};
    BYTE area[kHQMGreetingSize];
    DWORD length = 0;
    ASSERT_TRUE(HQMReceiveFramed(peer, area, kHQMGreetingLimits, &length));
    // The length reported is what was stored in the area, 80, and not the 100 the message
    // declared.
    EXPECT_EQ(length, 80u);
    EXPECT_EQ(area[0], 0x5A);
    EXPECT_EQ(area[79], static_cast<BYTE>(0x5A + 79));
    // The 20 bytes beyond the area were read and dropped: the stream stays in step.
    EXPECT_EQ(peer.position, peer.bytes.size());
    // With one byte per call, the length word costs 4 calls and the body 100. A read past the end
    // of the message would show up as an extra call.
    EXPECT_EQ(peer.calls, 4 + 100);
}

TEST(HQMFraming, ConsecutiveMessagesInLargeSegments) {
    ScriptedPeer peer{Framed(3, 3, 0x10)};
    const Bytes second = Framed(2, 2, 0x20);
    peer.bytes.insert(peer.bytes.end(), second.begin(), second.end());
    // Both messages together are 13 bytes, so one segment could carry them all. The second is
    // found only if the receiver never asks for more than the rest of the current message.
    peer.segment = 64;
    BYTE area[16];
    DWORD length = 0;
    ASSERT_TRUE(HQMReceiveFramed(peer, area, kHQMAudioFrameLimits, &length));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(area[2], 0x12);
    ASSERT_TRUE(HQMReceiveFramed(peer, area, kHQMAudioFrameLimits, &length));
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(area[1], 0x21);
    // The stream ends exactly between two messages, and that too returns false.
    EXPECT_FALSE(HQMReceiveFramed(peer, area, kHQMAudioFrameLimits, &length));
}

TEST(HQMFraming, LengthBounds) {
    struct Case {
        const char* name;
        HQMFrameLimits limits;
        uint32_t length;
        bool accepted;
    };
    const Case cases[] = {
        {"greeting of 80", kHQMGreetingLimits, 80, true},
        {"greeting of 79", kHQMGreetingLimits, 79, false},
        {"greeting of 64 KiB", kHQMGreetingLimits, 65536, true},
        {"greeting above 64 KiB", kHQMGreetingLimits, 65537, false},
        {"data login reply of 20", kHQMDataLoginReplyLimits, 20, true},
        {"data login reply of 19", kHQMDataLoginReplyLimits, 19, false},
        {"play reply of 10240", kHQMPlayReplyLimits, 10240, true},
        {"play reply of 10241", kHQMPlayReplyLimits, 10241, false},
        {"play reply of 1", kHQMPlayReplyLimits, 1, true},
        {"empty play reply", kHQMPlayReplyLimits, 0, false},
        {"audio frame of 4040", kHQMAudioFrameLimits, 4040, true},
        {"audio frame of 4041", kHQMAudioFrameLimits, 4041, false},
        {"empty audio frame", kHQMAudioFrameLimits, 0, false},
        {"length word with the top bit set", kHQMPlayReplyLimits, 0x80000010u, false},
        {"empty body with no lower bound", HQMFrameLimits{0, 10}, 0, false},
    };
    for (const Case& c : cases) {
        // A refused case still has 16 body bytes waiting, so its failure cannot come from a closed
        // connection. It also avoids building a body of 2 GiB for the top-bit case.
        ScriptedPeer peer{Framed(c.length, c.accepted ? c.length : 16)};
        peer.segment = 4096;
        // The extra last byte lies outside the span passed on; if it no longer holds 0xEE, the
        // receiver wrote past the area.
        std::vector<BYTE> area(kHQMPlayReplyMaxSize + 1, 0xEE);
        DWORD length = 0;
        const BOOL accepted = HQMReceiveFramed(
            peer, std::span<BYTE>(area.data(), kHQMPlayReplyMaxSize), c.limits, &length);
        EXPECT_EQ(accepted != FALSE, c.accepted) << c.name;
        if (c.accepted) {
            // The 64 KiB greeting is longer than the area, so its length is cut to the area's size
            // while the whole body is still consumed.
            EXPECT_EQ(length, std::min<uint32_t>(c.length, kHQMPlayReplyMaxSize)) << c.name;
            EXPECT_EQ(peer.position, peer.bytes.size()) << c.name;
        } else {
            // Refused on its length word alone: not one body byte is read.
            EXPECT_EQ(peer.position, 4u) << c.name;
        }
        EXPECT_EQ(area[kHQMPlayReplyMaxSize], 0xEE) << c.name;
    }
}

TEST(HQMFraming, ClosedOrFailingPeer) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool failAtEnd;
    };
    const Case cases[] = {
        {"nothing at all", {}, false},
        {"half a length word", {0x10, 0x00}, false},
        {"half a length word, then an error", {0x10, 0x00}, true},
        {"part of the body", Framed(10, 6), false},
        {"part of the body, then an error", Framed(10, 6), true},
        {"part of a dropped tail", Framed(90, 85), false},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer{c.bytes, 3, c.failAtEnd};
        BYTE area[kHQMGreetingSize];
        // An arbitrary marker: a failed receive must leave the caller's length as it was.
        DWORD length = 12345;
        // In the dropped-tail case the 90-byte message fills the 80-byte area and breaks off after
        // 85. A full area is not enough; the tail must arrive too.
        EXPECT_FALSE(HQMReceiveFramed(peer, area, HQMFrameLimits{1, 100}, &length)) << c.name;
        EXPECT_EQ(length, 12345u) << c.name;
    }
}

TEST(HQMFraming, ReceiverThatClaimsTooMuchIsAFailure) {
    // A receive call that reports more bytes than it was asked for is never trusted.
    auto liar = [](BYTE*, int length) { return length + 1; };
    BYTE area[8];
    DWORD length = 0;
    EXPECT_FALSE(HQMReceiveFramed(liar, area, kHQMAudioFrameLimits, &length));
}

// One message is one write (one segment on a socket): the length word and the body.
TEST(HQMFraming, WriterSendsLengthWordAndBodyInOneWrite) {
    const BYTE body[5] = {1, 2, 3, 4, 5};
    RecordingSender sender;
    ASSERT_TRUE(HQMSendFramed(sender, body));
    ASSERT_EQ(sender.writes.size(), 1u);
    EXPECT_EQ(sender.writes[0], (Bytes{5, 0, 0, 0, 1, 2, 3, 4, 5}));

    // Partial sends are repeated until every byte is out.
    RecordingSender slow{2};
    ASSERT_TRUE(HQMSendFramed(slow, body));
    Bytes all;
    for (const Bytes& write : slow.writes) {
        all.insert(all.end(), write.begin(), write.end());
    }
    EXPECT_EQ(all, (Bytes{5, 0, 0, 0, 1, 2, 3, 4, 5}));
    // Nine bytes at two per call go out as 2, 2, 2, 2 and 1.
    EXPECT_EQ(slow.writes.size(), 5u);

    RecordingSender failing{-1};
    EXPECT_FALSE(HQMSendFramed(failing, body));
    // A send that accepts nothing has to count as a failure, since repeating it would never
    // finish.
    RecordingSender stuck{0};
    EXPECT_FALSE(HQMSendFramed(stuck, body));
    // An empty body is refused when sending, just as a zero length word is when receiving.
    EXPECT_FALSE(HQMSendFramed(sender, std::span<const BYTE>()));
}

TEST(HQMFraming, OpeningByte) {
    RecordingSender sender;
    ASSERT_TRUE(HQMSendOpeningByte(sender, kHQMCommandOpening));
    ASSERT_TRUE(HQMSendOpeningByte(sender, kHQMDataOpening));
    // Opening bytes go out bare, with no length word before them.
    ASSERT_EQ(sender.writes.size(), 2u);
    EXPECT_EQ(sender.writes[0], (Bytes{'d'}));
    EXPECT_EQ(sender.writes[1], (Bytes{'e'}));
    RecordingSender stuck{0};
    EXPECT_FALSE(HQMSendOpeningByte(stuck, kHQMCommandOpening));
    RecordingSender failing{-1};
    EXPECT_FALSE(HQMSendOpeningByte(failing, kHQMCommandOpening));
}

TEST(HQMFraming, WrittenMessageReadsBackThroughOneByteSegments) {
    BYTE login[kHQMLoginRequestSize];
    HQMWriteLoginRequest(login, "admin", "1234");
    RecordingSender sender;
    ASSERT_TRUE(HQMSendFramed(sender, login));
    ScriptedPeer peer;
    for (const Bytes& write : sender.writes) {
        peer.bytes.insert(peer.bytes.end(), write.begin(), write.end());
    }
    BYTE area[256];
    DWORD length = 0;
    // The upper limit equals the area's size, so an accepted message is never cut short.
    ASSERT_TRUE(HQMReceiveFramed(peer, area, HQMFrameLimits{1, sizeof area}, &length));
    HQMLoginRequest parsed{};
    ASSERT_TRUE(HQMParseLoginRequest(std::span<const BYTE>(area, length), &parsed));
    EXPECT_STREQ(parsed.userName, "admin");
}

}  // namespace
