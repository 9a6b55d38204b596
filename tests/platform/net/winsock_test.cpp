/*
 * Exercises a Winsock-style socket layer over real loopback connections: its counted start-up,
 * byte streams, polling, waits that mix events with a socket, wake-ups by close or shutdown, name
 * lookup and link options. Most connection tests take one path: a LoopbackListener accepts on a
 * second thread while the test connects, and the accepted descriptor then plays the far end
 * through plain reads and writes. Tests on the fixture run between one start-up and its matching
 * clean-up. The plain tests handle the count themselves and have to bring it back to zero, because
 * the started state is shared by the whole process.
 */
#include "platform/net/winsock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace {

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    return address;
}

// Hands back connect's own result, so callers compare it with 0 or read WSAGetLastError after
// SOCKET_ERROR. The handle isn't checked here, which lets a test pass INVALID_SOCKET on purpose.
int Connect(SOCKET s, uint16_t port) {
    const sockaddr_in address = LoopbackAddress(port);
    return connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Each test holds the layer started for its own duration.
class SocketLayerTest : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so no socket call of a fixture test
    // runs on a stopped layer.
    void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0); }
    // Also catches a test that changed the count: one clean-up too many in the body would make
    // this one fail.
    void TearDown() override { EXPECT_EQ(WSACleanup(), 0); }
    WSADATA data{};
};

TEST(SocketLayer, StartUpIsCountedAndGatesEveryOperation) {
    // Holds only if no earlier test in the process left the layer started.
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    WSADATA data{};
    // MAKEWORD puts the major version in the low byte, so this asks for 0.9. The refused call must
    // not count: if it did, the two clean-ups below would leave the layer started and the
    // closesocket check would fail.
    EXPECT_EQ(WSAStartup(MAKEWORD(0, 9), &data), WSAVERNOTSUPPORTED);
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(1, 1));
    // The count is now 2. The clean-up that follows takes it to 1, and the one after the socket
    // call to 0.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(WSACleanup(), 0);

    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);  // still started once
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(WSACleanup(), 0);
    // The handle was opened while the layer ran, yet the error is WSANOTINITIALISED and not
    // WSAENOTSOCK: the started state is checked before the handle.
    EXPECT_EQ(closesocket(s), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    ADDRINFOA* found = nullptr;
    // getaddrinfo returns its error code directly, so WSAGetLastError isn't consulted here.
    EXPECT_EQ(getaddrinfo("localhost", nullptr, nullptr, &found), WSANOTINITIALISED);
    EXPECT_EQ(found, nullptr);
}

TEST(SocketLayer, AStartUpFailureLeavesTheLayerStopped) {
    WSASetStartupFailure(WSAENETDOWN);
    WSADATA data{};
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), WSAENETDOWN);
    // Cleared before anything else starts the layer, so that the failure can't leak into later
    // tests. No clean-up follows, as the failed start-up must not have counted.
    WSASetStartupFailure(0);
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST_F(SocketLayerTest, RoundTripOverLoopback) {
    LoopbackListener listener;
    ASSERT_NE(listener.Port(), 0);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    // Accept waits on its own thread while this one connects; get() then hands over the accepted
    // descriptor.
    std::future<int> accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
    ASSERT_EQ(Connect(s, listener.Port()), 0);
    const int peer = accepted.get();
    ASSERT_GE(peer, 0);

    const std::string big(200000, 'x');  // more than one socket buffer: send must finish it
    // The reader has to run alongside the send: with nobody draining the connection, a send that
    // must deliver all 200000 bytes could block for good. It reads one byte more to take in the
    // "d" sent afterwards.
    std::future<std::string> received =
        std::async(std::launch::async, [&] { return ReadExactly(peer, big.size() + 1); });
    EXPECT_EQ(send(s, big.data(), static_cast<int>(big.size()), 0), static_cast<int>(big.size()));
    EXPECT_EQ(send(s, "d", 1, 0), 1);
    EXPECT_EQ(received.get(), big + "d");

    ASSERT_TRUE(WriteAll(peer, "hello"));
    char buffer[16] = {};
    int total = 0;
    // TCP keeps no message boundaries, so the five bytes may come as 3 and 2 or in smaller pieces.
    // The loop counts bytes and not calls.
    while (total < 5) {
        const int got = recv(s, buffer + total, 3, 0);  // receives at most what was asked
        ASSERT_GT(got, 0);
        ASSERT_LE(got, 3);
        total += got;
    }
    EXPECT_EQ(std::string(buffer, 5), "hello");

    CloseDescriptor(peer);
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), 0);  // the peer closed
    EXPECT_EQ(shutdown(s, SD_BOTH), 0);
    EXPECT_EQ(closesocket(s), 0);
    // A closed handle is dead for good: a second close and a send both fail on it.
    EXPECT_EQ(closesocket(s), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(send(s, "x", 1, 0), SOCKET_ERROR);
}

// Receives of many sizes (below, at and above the read-ahead, and after a partial one) over
// a stream sent in one piece: every byte arrives once, in order.
TEST_F(SocketLayerTest, ReceivesOfAnySizeReturnTheStreamInOrder) {
    LoopbackListener listener;
    ASSERT_NE(listener.Port(), 0);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    std::future<int> accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
    ASSERT_EQ(Connect(s, listener.Port()), 0);
    const int peer = accepted.get();
    ASSERT_GE(peer, 0);
    std::string sent(300000, '\0');
    for (size_t i = 0; i < sent.size(); ++i) {
        // The products alone would repeat every 256 bytes; the i / 251 term breaks that. Byte 0 is
        // 0, while byte 256 is 1792 + 1, which is 1 after the cast, so a lost or repeated 256-byte
        // block shows up.
        sent[i] = static_cast<char>(i * 7 + i / 251);
    }
    // Writing runs on its own thread because the stream may exceed what the connection can buffer.
    // Closing the descriptor afterwards gives the receive loop the 0 it ends on.
    std::future<bool> written = std::async(std::launch::async, [&] {
        const bool all = WriteAll(peer, sent);
        CloseDescriptor(peer);
        return all;
    });
    // The sizes are used in turn, over and over. The largest equals the length of buffer, so a
    // bigger one needs a bigger buffer too.
    const int sizes[] = {4, 549, 1, 4095, 4096, 4097, 3, 65536, 2, 100000};
    std::string received;
    std::vector<char> buffer(100000);
    for (size_t k = 0;; ++k) {
        const int got = recv(s, buffer.data(), sizes[k % std::size(sizes)], 0);
        ASSERT_GE(got, 0);
        ASSERT_LE(got, sizes[k % std::size(sizes)]);
        if (got == 0) {
            break;
        }
        received.append(buffer.data(), static_cast<size_t>(got));
    }
    EXPECT_TRUE(written.get());
    EXPECT_EQ(received.size(), sent.size());
    // Compared as a bool, so a mismatch doesn't print two strings of 300000 bytes.
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(closesocket(s), 0);
}

TEST_F(SocketLayerTest, CloseFromAnotherThreadWakesABlockedReceive) {
    LoopbackListener listener;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    std::future<int> accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
    ASSERT_EQ(Connect(s, listener.Port()), 0);
    const int peer = accepted.get();

    std::atomic<bool> entered{false};
    std::future<int> blocked = std::async(std::launch::async, [&] {
        char byte = 0;
        // Set just before recv, so the loop below knows that the thread runs, not that it already
        // blocks.
        entered = true;
        return recv(s, &byte, 1, 0);
    });
    while (!entered) {
        std::this_thread::yield();
    }
    // Whether the close comes before or during the receive, the receive fails at once.
    EXPECT_EQ(closesocket(s), 0);
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), SOCKET_ERROR);
    // The peer sees the connection end once the receive let go of it.
    EXPECT_EQ(ReadExactly(peer, 1), "");
    CloseDescriptor(peer);
}

// A connection is readable once data waits or its peer ended it (closed or reset), and a
// close from another thread wakes a poll without a time limit.
TEST_F(SocketLayerTest, PollFindsDataAPeersEndAndACloseFromAnotherThread) {
    LoopbackListener listener;
    // Each pass makes a new connection to the same listener and ends it in one way; the trace
    // names the pass in a failure message.
    for (const char* end : {"data", "close", "reset", "local close"}) {
        SCOPED_TRACE(end);
        const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        std::future<int> accepted =
            std::async(std::launch::async, [&] { return listener.Accept(); });
        ASSERT_EQ(Connect(s, listener.Port()), 0);
        const int peer = accepted.get();
        WSAPOLLFD watched{s, POLL_READABLE, 0};
        EXPECT_EQ(WSAPoll(&watched, 1, 0), 0);  // nothing yet
        if (std::string(end) == "local close") {
            std::future<int> blocked = std::async(std::launch::async, [&] {
                WSAPOLLFD forever{s, POLL_READABLE, 0};
                return WSAPoll(&forever, 1, -1);
            });
            // Nothing tells whether the poll has begun, so the close may come first. Both orders
            // have to give SOCKET_ERROR, unlike a peer's end, which counts as readable.
            EXPECT_EQ(closesocket(s), 0);
            ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(blocked.get(), SOCKET_ERROR);
            CloseDescriptor(peer);
            continue;
        }
        if (std::string(end) == "data") {
            ASSERT_TRUE(WriteAll(peer, "x"));
            // The peer also closes after writing, so data and end of stream are waiting together
            // when the poll looks.
            CloseDescriptor(peer);
        } else if (std::string(end) == "close") {
            CloseDescriptor(peer);
        } else {
            ResetDescriptor(peer);
        }
        EXPECT_EQ(WSAPoll(&watched, 1, 10000), 1);
        // An exact match: a close or reset by the peer must show as POLL_READABLE alone, with no
        // further flag beside it.
        EXPECT_EQ(watched.revents, POLL_READABLE);
        EXPECT_EQ(closesocket(s), 0);
    }
}

// A thread that waits for its requests and its connection together sleeps until one of
// them comes: an event set from another thread, data or the peer's end, or a local close.
TEST_F(SocketLayerTest, AWaitForEventsOrTheSocketWakesForEither) {
    LoopbackListener listener;
    for (const char* wake : {"event", "data", "close", "reset", "local close"}) {
        SCOPED_TRACE(wake);
        const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        std::future<int> accepted =
            std::async(std::launch::async, [&] { return listener.Accept(); });
        ASSERT_EQ(Connect(s, listener.Port()), 0);
        const int peer = accepted.get();
        // Both events start unset and are auto-reset, so one successful wait uses up a signal.
        CEvent stop(FALSE, FALSE), play(FALSE, FALSE);
        CEvent* events[] = {&stop, &play};
        EXPECT_EQ(WSAWaitForEventsOrReadable(s, 2, events, 0), WAIT_TIMEOUT);
        std::future<DWORD> waited = std::async(
            std::launch::async, [&] { return WSAWaitForEventsOrReadable(s, 2, events, INFINITE); });
        // The waiter is asleep before the wake comes (a wake before it would pass too).
        EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        const std::string how = wake;
        if (how == "event") {
            play.SetEvent();
        } else if (how == "data") {
            ASSERT_TRUE(WriteAll(peer, "x"));
        } else if (how == "close") {
            CloseDescriptor(peer);
        } else if (how == "reset") {
            ResetDescriptor(peer);
        } else {
            EXPECT_EQ(closesocket(s), 0);
        }
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Events report their place in the array, so play gives 1. The socket counts as the entry
        // after the last event, 2 here, and the waiter gets that value for a local close as well.
        EXPECT_EQ(waited.get(), how == "event" ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0 + 2);
        if (how == "local close") {
            // Only a wait that begins after the close fails; the one already asleep was woken as
            // if the socket were readable.
            EXPECT_EQ(WSAWaitForEventsOrReadable(s, 2, events, 0), WAIT_FAILED);
        } else {
            // A set event goes first, and the auto-reset one is cleared by the wait.
            stop.SetEvent();
            // Nothing was read from the connection, so after data, close or reset the socket is
            // still ready. Getting index 0 shows that the events are looked at first.
            EXPECT_EQ(WSAWaitForEventsOrReadable(s, 2, events, 0), WAIT_OBJECT_0);
            EXPECT_EQ(closesocket(s), 0);
        }
        // In those two passes the descriptor has already been given up. Closing its number again
        // could hit another descriptor that has since received it.
        if (how != "close" && how != "reset") {
            CloseDescriptor(peer);
        }
    }
}

TEST_F(SocketLayerTest, ShutdownWakesABlockedReceiveWithEndOfStream) {
    LoopbackListener listener;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    std::future<int> accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
    ASSERT_EQ(Connect(s, listener.Port()), 0);
    const int peer = accepted.get();
    std::future<int> blocked = std::async(std::launch::async, [&] {
        char byte = 0;
        return recv(s, &byte, 1, 0);
    });
    EXPECT_EQ(shutdown(s, SD_BOTH), 0);
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Both 0 and SOCKET_ERROR pass, as the shutdown may come before or during the receive; only a
    // received byte fails.
    EXPECT_LE(blocked.get(), 0);
    // Shutdown ends the traffic but keeps the handle, so the close still succeeds.
    EXPECT_EQ(closesocket(s), 0);
    CloseDescriptor(peer);
}

TEST_F(SocketLayerTest, ConnectFailuresAreReported) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(Connect(s, UnusedLoopbackPort()), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    // The handle is still valid after the refused attempt, so this error comes from the null
    // address.
    EXPECT_EQ(connect(s, nullptr, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(closesocket(s), 0);
    EXPECT_EQ(Connect(INVALID_SOCKET, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(socket(AF_INET + 1, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(shutdown(INVALID_SOCKET, SD_BOTH), SOCKET_ERROR);
}

TEST_F(SocketLayerTest, HandlesAreNeverReused) {
    const SOCKET first = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(closesocket(first), 0);
    const SOCKET second = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(second, first);
    // If the second socket had been given the first one's value, as happens with plain
    // descriptors, this stale close would shut the live socket.
    EXPECT_EQ(closesocket(first), SOCKET_ERROR);
    EXPECT_EQ(closesocket(second), 0);
}

TEST_F(SocketLayerTest, AddressesAndNames) {
    EXPECT_EQ(inet_addr("127.0.0.1"), htonl(0x7F000001));
    EXPECT_EQ(inet_addr("10.1.2.3"), htonl(0x0A010203));
    EXPECT_EQ(inet_addr("not an address"), INADDR_NONE);
    EXPECT_EQ(inet_addr(""), INADDR_NONE);
    EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
    // The literal results here and for htonl hold on a little-endian machine only.
    EXPECT_EQ(htons(0x1234), 0x3412);
    EXPECT_EQ(ntohs(htons(5000)), 5000);
    EXPECT_EQ(htonl(0x01020304), 0x04030201u);

    ADDRINFOA hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOA* found = nullptr;
    ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &found), 0);
    ASSERT_NE(found, nullptr);
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    EXPECT_EQ(address.sin_addr.s_addr, htonl(0x7F000001));
    freeaddrinfo(found);

    // Without hints the first result must still be an IPv4 address, since it is copied into a
    // sockaddr_in.
    ASSERT_EQ(getaddrinfo("127.0.0.2", nullptr, nullptr, &found), 0);
    std::memcpy(&address, found->ai_addr, sizeof address);
    EXPECT_EQ(address.sin_addr.s_addr, htonl(0x7F000002));
    freeaddrinfo(found);

    // found still holds the address of the list just freed, so the null check after this call
    // shows that a failed lookup clears it.
    EXPECT_EQ(getaddrinfo("no-such-host.invalid", nullptr, &hints, &found), WSAHOST_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(getaddrinfo("", nullptr, &hints, &found), WSAHOST_NOT_FOUND);
}

}  // namespace

// The link options reach the descriptor: the kernel reports them back, and a plain socket
// has neither no-delay nor keep-alive.
TEST_F(SocketLayerTest, LinkOptionsReachTheConnection) {
    LoopbackListener listener;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    LinkSocketOptions seen{};
    ASSERT_EQ(GetLinkSocketOptions(s, &seen), 0);
    EXPECT_FALSE(seen.noDelay);
    EXPECT_FALSE(seen.keepAlive);
    // Set before connecting and read back afterwards, so the options have to survive the connect.
    ASSERT_EQ(SetLinkSocketOptions(s), 0);
    // Nobody calls Accept here: the kernel completes the connection from the listen queue.
    ASSERT_EQ(Connect(s, listener.Port()), 0);
    ASSERT_EQ(GetLinkSocketOptions(s, &seen), 0);
    EXPECT_TRUE(seen.noDelay);
    EXPECT_TRUE(seen.keepAlive);
    EXPECT_EQ(seen.keepAliveIdleSeconds, kLinkSocketOptions.keepAliveIdleSeconds);
    EXPECT_EQ(seen.keepAliveIntervalSeconds, kLinkSocketOptions.keepAliveIntervalSeconds);
    EXPECT_EQ(seen.keepAliveProbes, kLinkSocketOptions.keepAliveProbes);
    ASSERT_EQ(closesocket(s), 0);
    EXPECT_EQ(SetLinkSocketOptions(s), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}
