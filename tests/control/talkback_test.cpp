// Talk-back end to end inside one process: the control on the test's thread, capturing a
// tone, against a scriptable fake audio server on loopback that plays either variant and
// records every byte it receives. Each test scripts what the server answers.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/notifications.h"
#include "control/tarvo_ctrl.h"
#include "control_fixture.h"
#include "loopback_listener.h"
#include "platform/debug/debug_output.h"
#include "platform/window/window.h"
#include "talkback/talkback_messages.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 10s;
constexpr int kPeerTimeoutMs = 10000;
constexpr const char* kOldServerText = "Connect to old Audio Server, Disconnect..\n";

std::vector<BYTE> FramedGreeting(int32_t audioType, int32_t status, int32_t userCount,
                                 DWORD length = kTalkbackGreetingSize) {
    std::vector<BYTE> bytes(4 + std::max<size_t>(length, kTalkbackGreetingSize), 0x5A);
    TalkbackWriteLength(std::span<BYTE, 4>(bytes.data(), 4), length);
    TalkbackWriteGreeting(
        std::span<BYTE, kTalkbackGreetingSize>(bytes.data() + 4, kTalkbackGreetingSize),
        TalkbackGreeting{audioType, status, userCount});
    bytes.resize(4 + length);
    return bytes;
}

// Milliseconds between two time stamps of the same day.
long StampDifference(const SYSTEMTIME& from, const SYSTEMTIME& to) {
    FILETIME a = 0;
    FILETIME b = 0;
    SystemTimeToFileTime(&from, &a);
    SystemTimeToFileTime(&to, &b);
    return static_cast<long>((static_cast<int64_t>(b) - static_cast<int64_t>(a)) /
                             static_cast<int64_t>(kFileTimeUnitsPerMillisecond));
}

struct ReceivedChunk {
    std::vector<BYTE> field;  // the length field as it came
    DWORD length = 0;         // N, the body length
    std::vector<BYTE> audio;
    SYSTEMTIME timeStamp{};
};

// One accepted connection of the fake server, used by its script on the server thread.
// Every read gives up after 10 s, so a failing test cannot hang.
class ServerPeer {
  public:
    explicit ServerPeer(int fd) : fd(fd) {}

    // Exactly `count` bytes, or fewer when the control closed or nothing came in time.
    std::vector<BYTE> Read(size_t count) {
        std::vector<BYTE> bytes(count);
        size_t got = 0;
        while (got < count) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, kPeerTimeoutMs) <= 0) {
                break;
            }
            const ssize_t now = ::read(fd, bytes.data() + got, count - got);
            if (now <= 0) {
                break;
            }
            got += static_cast<size_t>(now);
        }
        bytes.resize(got);
        return bytes;
    }

    bool Write(const std::vector<BYTE>& bytes) {
        return WriteAll(fd, std::string(bytes.begin(), bytes.end()));
    }

    // The next chunk message; false once the connection ended or sent a malformed field.
    bool ReadChunk(TalkbackVariant variant, ReceivedChunk* chunk) {
        chunk->field = Read(TalkbackLengthFieldSize(variant));
        if (chunk->field.size() != TalkbackLengthFieldSize(variant) ||
            !TalkbackParseChunkLength(variant, chunk->field, &chunk->length)) {
            return false;
        }
        const std::vector<BYTE> body = Read(chunk->length);
        TalkbackChunk parsed{};
        if (body.size() != chunk->length || !TalkbackParseChunkBody(body, &parsed)) {
            return false;
        }
        chunk->audio.assign(parsed.audio.begin(), parsed.audio.end());
        chunk->timeStamp = parsed.timeStamp;
        return true;
    }

    // Whether the control closed the connection (within 10 s), dropping what it still sends.
    bool WaitForClose() {
        for (;;) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, kPeerTimeoutMs) <= 0) {
                return false;
            }
            BYTE dropped[4096];
            const ssize_t now = ::read(fd, dropped, sizeof dropped);
            if (now <= 0) {
                return true;
            }
        }
    }

    const int fd;
};

// What the server saw, shared between its thread and the test's.
class ServerRecord {
  public:
    void AddOpening(BYTE opening) {
        Change([&] { openings.push_back(opening); });
    }
    void AddInfo(const TalkbackInfo& info) {
        Change([&] { infos.push_back(info); });
    }
    void AddChunk(int connection, const ReceivedChunk& chunk) {
        Change([&] {
            chunks.push_back(chunk);
            chunkConnections.push_back(connection);
        });
    }
    void AddClosed(int connection) {
        Change([&] { closed.push_back(connection); });
    }

    // Waits (up to 10 s) until `done` holds under the record's lock.
    bool WaitUntil(const std::function<bool()>& done) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, kPatience, done);
    }
    size_t ChunkCount() {
        std::lock_guard guard(lock);
        return chunks.size();
    }

    std::mutex lock;
    std::vector<BYTE> openings;
    std::vector<TalkbackInfo> infos;
    std::vector<ReceivedChunk> chunks;
    std::vector<int> chunkConnections;
    std::vector<int> closed;

  private:
    void Change(const std::function<void()>& change) {
        {
            std::lock_guard guard(lock);
            change();
        }
        changed.notify_all();
    }
    std::condition_variable changed;
};

// A loopback audio server that serves `connections` connections one after the other, each
// with the script (on the server's thread), then stops.
class FakeAudioServer {
  public:
    using Script = std::function<void(int connection, ServerPeer& peer)>;

    FakeAudioServer(int connections, Script script) : script(std::move(script)) {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
        thread = std::thread([this, connections] { Serve(connections); });
    }

    // Waits for the script of the connection being served; an accept still waiting for a
    // connection that the control never made is ended by one made here.
    ~FakeAudioServer() {
        stopping = true;
        while (!finished) {
            if (accepting) {
                const SOCKET waker = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = inet_addr("127.0.0.1");
                address.sin_port = htons(listener.Port());
                connect(waker, reinterpret_cast<const sockaddr*>(&address), sizeof address);
                closesocket(waker);
            }
            std::this_thread::sleep_for(10ms);
        }
        thread.join();
        WSACleanup();
    }

    uint16_t Port() const { return listener.Port(); }

  private:
    void Serve(int connections) {
        for (int index = 0; index < connections && !stopping; ++index) {
            accepting = true;
            const int fd = listener.Accept();
            accepting = false;
            if (fd < 0 || stopping) {
                CloseDescriptor(fd);
                break;
            }
            ServerPeer peer(fd);
            script(index, peer);
            CloseDescriptor(fd);
        }
        finished = true;
    }

    LoopbackListener listener;
    Script script;
    std::atomic<bool> stopping{false};
    std::atomic<bool> accepting{false};
    std::atomic<bool> finished{false};
    std::thread thread;
};

// The framed handshake as a server plays it: opening byte, greeting, TalkbackInfo.
bool ServeFramedHandshake(ServerPeer& peer, ServerRecord& record, int32_t audioType) {
    const std::vector<BYTE> opening = peer.Read(1);
    if (opening.size() != 1) {
        return false;
    }
    record.AddOpening(opening[0]);
    peer.Write(FramedGreeting(audioType, 0, 0));
    const std::vector<BYTE> field = peer.Read(4);
    const std::vector<BYTE> body = peer.Read(kTalkbackInfoSize);
    TalkbackInfo info{};
    if (field.size() != 4 || TalkbackReadLength(std::span<const BYTE, 4>(field.data(), 4)) != 32 ||
        !TalkbackParseInfo(body, &info)) {
        return false;
    }
    record.AddInfo(info);
    return true;
}

// Records chunks until the connection ends.
void RecordChunks(ServerPeer& peer, ServerRecord& record, int connection, TalkbackVariant variant) {
    ReceivedChunk chunk;
    while (peer.ReadChunk(variant, &chunk)) {
        record.AddChunk(connection, chunk);
    }
    record.AddClosed(connection);
}

// Milliseconds from the first of `count` chunks to the last, and how many distinct time
// stamps they have (the two chunks of a region that wraps round the ring share one).
// Milliseconds of audio in `chunks[from..to)` of a code with `samplesPerUnit` samples in
// each `unitBytes`-byte codec unit, at 8000 samples/s.
long AudioMilliseconds(const std::vector<ReceivedChunk>& chunks, size_t from, size_t to,
                       size_t unitBytes, long samplesPerUnit) {
    long samples = 0;
    for (size_t i = from; i < to; ++i) {
        samples += static_cast<long>(chunks[i].audio.size() / unitBytes) * samplesPerUnit;
    }
    return samples / 8;
}

// What a listener hears matches the stamps, however late the capture thread woke: each
// chunk carries the audio captured since the wake-up before it, and is stamped when taken,
// so the audio of chunks 1..n-1 spans the time from the first stamp to the last, within
// one codec unit and the cursor's 20 ms period (and room for a stamp taken a little after
// the cursor was read). The stamps never go back.
void ExpectAudioCoversTheStamps(const std::vector<ReceivedChunk>& chunks, size_t count,
                                size_t unitBytes, long samplesPerUnit) {
    for (size_t i = 1; i < count; ++i) {
        EXPECT_GE(StampDifference(chunks[i - 1].timeStamp, chunks[i].timeStamp), 0);
    }
    const long unitMilliseconds = samplesPerUnit / 8;
    EXPECT_NEAR(AudioMilliseconds(chunks, 1, count, unitBytes, samplesPerUnit),
                StampDifference(chunks[0].timeStamp, chunks[count - 1].timeStamp),
                unitMilliseconds + 20 + 80);
}

std::vector<BYTE> Prefix(const std::vector<BYTE>& bytes, size_t count) {
    return std::vector<BYTE>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// The control on the test's thread, and the fake server with what it saw. Everything a
// server script or a debug sink touches lives here, so that it outlives both: the control
// goes first (its run ends, closing the connections), then the server.
class TalkbackTest : public testing::Test {
  protected:
    void SetUp() override {
        CollectDebugTexts();
        fixture = std::make_unique<ControlFixture>();
        control = fixture->control;
    }

    void TearDown() override {
        ReleaseCapture();
        serverMayGo = true;
        fixture.reset();
        server.reset();
        SetDebugOutputSink({});
    }

    void Serve(int connections, FakeAudioServer::Script script) {
        server = std::make_unique<FakeAudioServer>(connections, std::move(script));
    }
    // A server of framed connections that greet with `audioType` and record every chunk.
    void ServeFramed(int connections, int32_t audioType) {
        Serve(connections, [this, audioType](int connection, ServerPeer& peer) {
            if (ServeFramedHandshake(peer, record, audioType)) {
                RecordChunks(peer, record, connection, TalkbackVariant::kFramed);
            }
        });
    }

    void StartTalkback(const std::string& address, const std::string& port) {
        control->SetIPAddress(address.c_str());
        control->SetdataPort(port.c_str());
        control->PostNotification(NOTIFY_TALKBACK_START);
        PumpWaitingMessages();
    }
    void StartTalkback() { StartTalkback("127.0.0.1", std::to_string(server->Port())); }

    // Pumps the control's window until `done` holds or 10 s passed; the events fired on the
    // way are added to `events`.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + kPatience;
        for (;;) {
            PumpMessages(10);
            for (std::string& name : fixture->EventNames()) {
                events.push_back(std::move(name));
            }
            if (done()) {
                return true;
            }
            if (Clock::now() > deadline) {
                return false;
            }
        }
    }
    bool PumpUntilEvents(size_t count) {
        return PumpUntil([&] { return events.size() >= count; });
    }
    // Until the run has ended and its 114 was handled.
    bool PumpUntilStopped() {
        return PumpUntil([&] {
            return control->talkbackLink.thread == nullptr &&
                   control->talkbackLink.socket.load() == INVALID_SOCKET;
        });
    }
    void PumpFor(int milliseconds) {
        const auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
        PumpUntil([&] { return Clock::now() >= until; });
    }

    void CollectDebugTexts() {
        SetDebugOutputSink([this](std::string_view text) {
            std::lock_guard guard(debugLock);
            debugTexts.emplace_back(text);
        });
    }
    int DebugCount(const std::string& text) {
        std::lock_guard guard(debugLock);
        return static_cast<int>(std::count(debugTexts.begin(), debugTexts.end(), text));
    }

    // Holds the capture thread, before it commits its next region, once `waiting` chunks
    // wait in the ring.
    void HoldCaptureAt(int waiting) {
        SetDebugOutputSink([this, waiting](std::string_view text) {
            if (text.rfind("Total Capture sound data size=", 0) != 0) {
                return;
            }
            std::unique_lock guard(holdLock);
            if (releaseCapture || control->captureEngine.ChunkCount() < waiting) {
                return;
            }
            waitingWhenHeld = control->captureEngine.ChunkCount();
            captureHeld = true;
            holdChanged.notify_all();
            holdChanged.wait(guard, [&] { return releaseCapture; });
        });
    }
    bool WaitForCaptureHeld() {
        std::unique_lock guard(holdLock);
        return holdChanged.wait_for(guard, kPatience, [&] { return captureHeld; });
    }
    void ReleaseCapture() {
        {
            std::lock_guard guard(holdLock);
            releaseCapture = true;
        }
        holdChanged.notify_all();
        // Returns once no thread is inside the holding sink any more.
        CollectDebugTexts();
    }

    std::unique_ptr<ControlFixture> fixture;
    CTarvoCtrl* control = nullptr;
    std::unique_ptr<FakeAudioServer> server;
    ServerRecord record;
    std::vector<std::string> events;

    std::mutex debugLock;
    std::vector<std::string> debugTexts;

    std::mutex holdLock;
    std::condition_variable holdChanged;
    bool captureHeld = false;
    bool releaseCapture = false;
    int waitingWhenHeld = 0;

    // For scripts that wait for the test or report to it.
    std::atomic<bool> serverMayGo{false};
    std::atomic<bool> serverDone{false};
    std::vector<BYTE> serverSaw;
};

TEST_F(TalkbackTest, FirstConnectionAnnouncesCodeOneAndTheNextTheGreetingsCode) {
    ServeFramed(2, 2);
    StartTalkback();
    ASSERT_TRUE(record.WaitUntil([&] { return record.chunks.size() >= 3; }));
    EXPECT_EQ(control->talkbackLink.compressType, 2);
    EXPECT_EQ(control->talkbackLink.blockSize, 1920);

    // A new run replaces the streaming one: the old connection closes, the old run posts
    // nothing, and the new connection announces the code the first greeting named.
    StartTalkback();
    ASSERT_TRUE(record.WaitUntil([&] {
        return !record.closed.empty() && !record.chunkConnections.empty() &&
               record.chunkConnections.back() == 1;
    }));
    PumpFor(300);
    EXPECT_TRUE(events.empty()) << testing::PrintToString(events);
    EXPECT_TRUE(control->talkbackLink.running);
    EXPECT_NE(control->talkbackLink.thread, nullptr);

    std::lock_guard guard(record.lock);
    EXPECT_EQ(record.openings, (std::vector<BYTE>{6, 6}));
    ASSERT_EQ(record.infos.size(), 2u);
    for (const TalkbackInfo& info : record.infos) {
        EXPECT_EQ(info.version, 6100);
        EXPECT_EQ(info.fixedValue, 20);
        EXPECT_EQ(info.blockSize, 1920);
    }
    EXPECT_EQ(record.infos[0].compressType, 1);
    EXPECT_EQ(record.infos[1].compressType, 2);
    EXPECT_EQ(record.closed.front(), 0);
}

TEST_F(TalkbackTest, FramedChunksCarryTheirLengthAndTimeStampAndCountInTheMeter) {
    ServeFramed(1, 1);
    StartTalkback();
    ASSERT_TRUE(record.WaitUntil([&] { return record.chunks.size() >= 6; }));

    // Held, the meter lock keeps the thread from counting what it sends next: it sends at
    // most one more chunk and then waits to count it.
    control->twoWayMeter.lock.Lock();
    const LONG counted = control->twoWayMeter.bytes;
    // The meter counts every body sent, not the length fields: the first chunks the server
    // has add up to it exactly (it may still be reading the last counted one).
    size_t countedChunks = 0;
    const bool prefixArrived = record.WaitUntil([&] {
        LONG sum = 0;
        for (size_t i = 0; i < record.chunks.size() && sum < counted; ++i) {
            sum += static_cast<LONG>(record.chunks[i].length);
            countedChunks = i + 1;
        }
        return sum == counted;
    });
    control->twoWayMeter.lock.Unlock();
    ASSERT_TRUE(prefixArrived) << counted;
    EXPECT_EQ(counted % 16, 0);

    std::lock_guard guard(record.lock);
    SYSTEMTIME now{};
    GetSystemTime(&now);
    for (const ReceivedChunk& chunk : record.chunks) {
        EXPECT_EQ(chunk.length, chunk.audio.size() + 16);
        // MS ADPCM, 256-byte blocks of 500 samples, never more than the capture ring holds
        // (1920 samples and what waited for a block: four).
        EXPECT_EQ(chunk.audio.size() % 256, 0u);
        EXPECT_GE(chunk.audio.size(), 256u);
        EXPECT_LE(chunk.audio.size(), 4 * 256u);
        EXPECT_LT(std::abs(StampDifference(chunk.timeStamp, now)), 10000);
    }
    EXPECT_GE(countedChunks + 1, 6u);  // the sixth may not be counted yet
    ExpectAudioCoversTheStamps(record.chunks, record.chunks.size(), 256, 500);
}

TEST_F(TalkbackTest, LegacyRunSendsOpeningOneAndTextLengthFields) {
    control->SetSVRVer(6099);
    Serve(1, [this](int connection, ServerPeer& peer) {
        const std::vector<BYTE> opening = peer.Read(1);
        if (opening.size() != 1) {
            return;
        }
        record.AddOpening(opening[0]);
        peer.Write({'4'});  // GSM 6.10
        RecordChunks(peer, record, connection, TalkbackVariant::kLegacy);
    });
    StartTalkback();
    ASSERT_TRUE(record.WaitUntil([&] { return record.chunks.size() >= 4; }));
    EXPECT_EQ(control->talkbackLink.compressType, 4);
    EXPECT_EQ(control->talkbackLink.blockSize, 3840);

    std::lock_guard guard(record.lock);
    EXPECT_EQ(record.openings, (std::vector<BYTE>{1}));
    for (const ReceivedChunk& chunk : record.chunks) {
        // No TalkbackInfo came first: every message parsed as a chunk with a text length.
        const std::string digits = std::to_string(chunk.length);
        std::vector<BYTE> expected(digits.begin(), digits.end());
        expected.resize(6, 0);
        EXPECT_EQ(chunk.field, expected);
        // GSM 6.10: 65 bytes per 320 samples; a block of 1920 samples takes six, a region
        // is never more than the capture ring (3840 samples and what waited: twelve).
        EXPECT_EQ(chunk.audio.size() % 65, 0u);
        EXPECT_GE(chunk.audio.size(), 65u);
        EXPECT_LE(chunk.audio.size(), 12 * 65u);
    }
    ExpectAudioCoversTheStamps(record.chunks, record.chunks.size(), 65, 320);
}

TEST_F(TalkbackTest, LegacyAnswerOfTwoOtherBytesKeepsTheCode) {
    control->SetSVRVer(6099);
    Serve(1, [this](int connection, ServerPeer& peer) {
        if (peer.Read(1).size() == 1) {
            peer.Write({'4', '4'});
            RecordChunks(peer, record, connection, TalkbackVariant::kLegacy);
        }
    });
    StartTalkback();
    ASSERT_TRUE(record.WaitUntil([&] { return record.chunks.size() >= 1; }));
    EXPECT_EQ(control->talkbackLink.compressType, 1);
    std::lock_guard guard(record.lock);
    EXPECT_EQ(record.chunks[0].audio.size() % 256, 0u);  // MS ADPCM
}

struct HandshakeCase {
    const char* name;
    LONG serverVersion;
    std::vector<BYTE> answer;  // what the server sends after the opening byte
    std::vector<std::string> events;
    LONG userCount;
    bool oldServerText;
    bool closeAfterAnswer = false;  // the server closes instead of waiting for the control
};

void PrintTo(const HandshakeCase& c, std::ostream* out) {
    *out << c.name;
}

class TalkbackHandshakeTest : public TalkbackTest,
                              public testing::WithParamInterface<HandshakeCase> {};

TEST_P(TalkbackHandshakeTest, EndsWithItsEventsAndReleasesTheRun) {
    const HandshakeCase& c = GetParam();
    control->SetSVRVer(c.serverVersion);
    Serve(1, [this, &c](int, ServerPeer& peer) {
        if (peer.Read(1).size() != 1) {
            return;
        }
        peer.Write(c.answer);
        // After a refusal or a bad greeting the control sends nothing more and closes.
        if (!c.closeAfterAnswer) {
            serverSaw = peer.Read(1);
        }
        serverDone = true;
    });
    StartTalkback();
    ASSERT_TRUE(PumpUntilEvents(c.events.size()));
    ASSERT_TRUE(PumpUntilStopped());
    ASSERT_TRUE(PumpUntil([&] { return serverDone.load(); }));
    PumpFor(100);
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(serverSaw.empty());
    EXPECT_EQ(control->talkbackLink.userCount, c.userCount);
    EXPECT_EQ(DebugCount(kOldServerText), c.oldServerText ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TalkbackHandshakeTest,
    testing::Values(
        HandshakeCase{
            "LegacyRefusal", 6099, {0x46, 7}, {"TooManyUserInBackAudioServer(7)"}, 7, false},
        HandshakeCase{"FramedRefusal",
                      6100,
                      FramedGreeting(1, 10, 9),
                      {"TooManyUserInBackAudioServer(9)"},
                      9,
                      false},
        HandshakeCase{"FramedGreetingOf35Bytes",
                      6100,
                      FramedGreeting(1, 0, 0, 35),
                      {"CannotConnectBackToAudioServer()"},
                      0,
                      true},
        HandshakeCase{"FramedGreetingCutShort",
                      6100,
                      Prefix(FramedGreeting(1, 0, 0), 20),
                      {"CannotConnectBackToAudioServer()"},
                      0,
                      false,
                      true}),
    [](const testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

TEST_F(TalkbackTest, AServerThatClosesBeforeAnsweringReportsCannotConnect) {
    for (const LONG version : {6099, 6100}) {
        SCOPED_TRACE(version);
        control->SetSVRVer(version);
        events.clear();
        server.reset();
        Serve(1, [](int, ServerPeer& peer) { peer.Read(1); });
        StartTalkback();
        ASSERT_TRUE(PumpUntilEvents(1));
        ASSERT_TRUE(PumpUntilStopped());
        PumpFor(50);
        EXPECT_EQ(events, (std::vector<std::string>{"CannotConnectBackToAudioServer()"}));
    }
}

TEST_F(TalkbackTest, AGreetingLongerThan36BytesIsReadWhole) {
    Serve(1, [this](int connection, ServerPeer& peer) {
        if (peer.Read(1).size() != 1) {
            return;
        }
        peer.Write(FramedGreeting(5, 0, 0, 1000));
        const std::vector<BYTE> field = peer.Read(4);
        const std::vector<BYTE> body = peer.Read(kTalkbackInfoSize);
        TalkbackInfo info{};
        if (field.size() == 4 && TalkbackParseInfo(body, &info)) {
            record.AddInfo(info);
            RecordChunks(peer, record, connection, TalkbackVariant::kFramed);
        }
    });
    StartTalkback();
    ASSERT_TRUE(record.WaitUntil([&] { return record.chunks.size() >= 2; }));
    EXPECT_EQ(control->talkbackLink.compressType, 5);
    std::lock_guard guard(record.lock);
    ASSERT_EQ(record.infos.size(), 1u);
    EXPECT_EQ(record.infos[0].blockSize, 1920);
}

TEST_F(TalkbackTest, UnreachableServersReportCannotConnect) {
    const uint16_t unused = UnusedLoopbackPort();
    const std::pair<std::string, std::string> servers[] = {
        {"127.0.0.1", std::to_string(unused)},
        {"no-such-host.invalid", "5001"},
        {"127.0.0.1", ""},
        {"127.0.0.1", "port"},
        {"127.0.0.1", "70000"},
        {"", "5001"},
    };
    for (const auto& [address, port] : servers) {
        SCOPED_TRACE(address + ":" + port);
        events.clear();
        StartTalkback(address, port);
        ASSERT_TRUE(PumpUntilEvents(1));
        ASSERT_TRUE(PumpUntilStopped());
        EXPECT_EQ(events, (std::vector<std::string>{"CannotConnectBackToAudioServer()"}));
    }
}

TEST_F(TalkbackTest, ACaptureDeviceThatCannotOpenReportsRecDeviceFail) {
    control->SetCaptureDevice(SoundDeviceChoice::Wav("/nonexistent-folder/in.wav"));
    StartTalkback("127.0.0.1", std::to_string(UnusedLoopbackPort()));
    ASSERT_TRUE(PumpUntilEvents(2));
    ASSERT_TRUE(PumpUntilStopped());
    EXPECT_EQ(events,
              (std::vector<std::string>{"RecDeviceFail()", "CannotConnectBackToAudioServer()"}));
    ASSERT_EQ(fixture->presenter.shown.size(), 1u);
    EXPECT_NE(fixture->presenter.shown[0].find("Please download DirectX at:\n"), std::string::npos);
    EXPECT_EQ(DebugCount("Can't Initialize the DSound Capture system \n"), 1);
}

TEST_F(TalkbackTest, WithTwelveChunksWaitingSevenAreDroppedAndOneSent) {
    ServeFramed(1, 1);
    // The talk-back thread is held after its first send by the meter lock, the capture
    // thread once 12 chunks wait.
    HoldCaptureAt(12);
    control->twoWayMeter.lock.Lock();
    StartTalkback();
    const bool held = WaitForCaptureHeld();
    control->twoWayMeter.lock.Unlock();
    ASSERT_TRUE(held);
    EXPECT_EQ(waitingWhenHeld, 12);

    // Freed, the talk-back thread wakes once: the backlog rule leaves 5 and one is sent.
    // The capture thread stays held, so nothing more is committed; a second wake-up would
    // send another.
    ASSERT_TRUE(record.WaitUntil([&] { return record.chunks.size() >= 2; }));
    ASSERT_TRUE(PumpUntil([&] { return control->captureEngine.ChunkCount() <= 4; }));
    EXPECT_EQ(control->captureEngine.ChunkCount(), 4);
    EXPECT_EQ(record.ChunkCount(), 2u);

    // The oldest were dropped and the newest kept: the four still waiting were captured
    // after the second chunk sent, and between the two chunks sent lie more wake-ups than
    // one ring holds (seven chunks' worth: a ring of 240 ms gives at most two wake-ups of
    // its own and two pending ones, so 240 ms is a bound that no scheduling can reach).
    std::vector<SYSTEMTIME> waiting;
    for (int i = 0; i < 4; ++i) {
        BYTE* chunk = nullptr;
        DWORD length = 0;
        SYSTEMTIME stamp{};
        ASSERT_TRUE(control->captureEngine.GetChunk(&chunk, &length, &stamp));
        control->captureEngine.FreeChunk(chunk);
        waiting.push_back(stamp);
    }
    ReleaseCapture();
    std::lock_guard guard(record.lock);
    for (const SYSTEMTIME& stamp : waiting) {
        EXPECT_GT(StampDifference(record.chunks[1].timeStamp, stamp), 0);
    }
    EXPECT_GT(StampDifference(record.chunks[0].timeStamp, record.chunks[1].timeStamp), 240);
}

TEST_F(TalkbackTest, AServerThatGoesAwayWhileStreamingReportsRecDisconnect) {
    Serve(1, [this](int connection, ServerPeer& peer) {
        if (ServeFramedHandshake(peer, record, 1)) {
            ReceivedChunk chunk;
            while (record.ChunkCount() < 2 && peer.ReadChunk(TalkbackVariant::kFramed, &chunk)) {
                record.AddChunk(connection, chunk);
            }
        }
    });
    StartTalkback();
    ASSERT_TRUE(PumpUntilEvents(1));
    ASSERT_TRUE(PumpUntilStopped());
    PumpFor(100);
    EXPECT_EQ(events, (std::vector<std::string>{"RecDisconnectFromServer()"}));
    EXPECT_EQ(control->captureEngine.ChunkCount(), 0);
}

TEST_F(TalkbackTest, AudioRecStopWhileStreamingStopsCaptureAndLaterFailuresStaySilent) {
    ServeFramed(1, 1);
    StartTalkback();
    ASSERT_TRUE(record.WaitUntil([&] { return record.chunks.size() >= 2; }));
    control->AudioRecStop();
    EXPECT_EQ(control->talkbackLink.thread, nullptr);
    EXPECT_EQ(control->talkbackLink.socket.load(), INVALID_SOCKET);
    EXPECT_FALSE(control->talkbackLink.running);
    EXPECT_TRUE(record.WaitUntil([&] { return !record.closed.empty(); }));
    PumpFor(300);
    // A send cut short by the close reports RecDisconnectFromServer; otherwise the run ends
    // in silence.
    EXPECT_TRUE(events.empty() || events == std::vector<std::string>{"RecDisconnectFromServer()"})
        << testing::PrintToString(events);
    EXPECT_EQ(control->captureEngine.ChunkCount(), 0);  // capture stopped

    events.clear();
    StartTalkback("127.0.0.1", std::to_string(UnusedLoopbackPort()));
    ASSERT_TRUE(PumpUntilStopped());
    PumpFor(200);
    EXPECT_TRUE(events.empty()) << testing::PrintToString(events);
}

TEST_F(TalkbackTest, DisconnectToAudioSrvEndsTheRunButCaptureGoesOn) {
    ServeFramed(1, 1);
    StartTalkback();
    ASSERT_TRUE(record.WaitUntil([&] { return record.chunks.size() >= 1; }));
    EXPECT_TRUE(control->DisconnectToAudioSrv());
    EXPECT_EQ(control->talkbackLink.thread, nullptr);
    EXPECT_TRUE(record.WaitUntil([&] { return !record.closed.empty(); }));
    // Nobody takes chunks any more, and the capture engine keeps making them.
    EXPECT_TRUE(PumpUntil([&] { return control->captureEngine.ChunkCount() >= 3; }));
    EXPECT_TRUE(events.empty() || events == std::vector<std::string>{"RecDisconnectFromServer()"})
        << testing::PrintToString(events);
}

TEST_F(TalkbackTest, DisconnectToAudioSrvWithNothingRunningReturnsAtOnce) {
    EXPECT_TRUE(control->DisconnectToAudioSrv());
    EXPECT_TRUE(control->DisconnectToAudioSrv());
    PumpFor(50);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(control->talkbackLink.thread, nullptr);
}

DWORD fakeTick = 0;
DWORD FakeTicks() {
    return fakeTick;
}

TEST_F(TalkbackTest, TwoWayRateIsBytesSentPerWholeSecond) {
    Serve(1, [this](int connection, ServerPeer& peer) {
        peer.Read(1);
        while (!serverMayGo) {
            std::this_thread::sleep_for(5ms);
        }
        peer.Write(FramedGreeting(1, 0, 0));
        peer.Read(4 + kTalkbackInfoSize);
        RecordChunks(peer, record, connection, TalkbackVariant::kFramed);
    });
    control->twoWayMeter.tickSource = FakeTicks;
    fakeTick = 100000;
    StartTalkback();
    // The first reading, before anything was sent, opens the interval.
    EXPECT_EQ(control->GetTwoWayDataRate(), 0.0f);
    serverMayGo = true;
    ASSERT_TRUE(record.WaitUntil([&] { return record.chunks.size() >= 4; }));
    LONG firstFour = 0;
    {
        std::lock_guard guard(record.lock);
        for (size_t i = 0; i < 4; ++i) {
            firstFour += static_cast<LONG>(record.chunks[i].length);
        }
    }
    // The thread counts a chunk once its send returned, which may be after the server has it.
    const auto countedSoFar = [&] {
        CSingleLock guard(control->twoWayMeter.lock);
        return control->twoWayMeter.bytes;
    };
    const auto deadline = Clock::now() + kPatience;
    while (countedSoFar() < firstFour && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }

    control->twoWayMeter.lock.Lock();
    const LONG counted = control->twoWayMeter.bytes;
    fakeTick += 3500;
    EXPECT_EQ(control->GetTwoWayDataRate(), static_cast<float>(counted / 3.0));
    control->twoWayMeter.lock.Unlock();
    EXPECT_GE(counted, firstFour);
    EXPECT_GE(firstFour, 4 * (256 + 16));
    control->AudioRecStop();
    EXPECT_EQ(control->GetTwoWayDataRate(), 0.0f);
}

}  // namespace
