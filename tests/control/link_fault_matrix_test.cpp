// The links' fault matrix: for each connection (HQM command, HQM data, talk-back) and each
// way a server can fail after its greeting (it closes, it resets, it is killed, it sends
// bytes nobody asked for), the control reports the right event within its time, the
// host's stop call (HQMDisconnect, AudioRecStop) and the control's end each return within
// a second, and the next connection works. Close, reset and garbage come from scripted fake
// servers on loopback; kill is tarvo-server in a child process ended with SIGKILL.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "control/notifications.h"
#include "control_fixture.h"
#include "fake_hqm_server.h"
#include "platform/window/window.h"
#include "talkback/talkback_messages.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "matrix-pw";
const std::string kLinkFailed = "HQMEvent(2,0,0,'')";
const std::string kListed = "HQMEvent(11,1,0,'')";
const std::string kTalkbackLost = "RecDisconnectFromServer()";

// The times the matrix holds every case to.
constexpr auto kReportWithin = 3s;  // a failure seen by a receive or the idle wait
constexpr auto kStopWithin = 1s;    // HQMDisconnect, AudioRecStop, the control's end

enum class Fault { kClose, kReset, kKill, kGarbage };
enum class Where { kCommand, kData, kTalkback };

struct FaultCase {
    const char* name;
    Where where;
    Fault fault;
    std::vector<std::string> events;  // what the host sees after the fault
};

void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

// Strikes a fake server's connection with `fault` (every fault but kill).
void Strike(Fault fault, int& fd) {
    switch (fault) {
        case Fault::kClose:
            CloseDescriptor(fd);
            fd = -1;
            break;
        case Fault::kReset:
            ResetDescriptor(fd);
            fd = -1;
            break;
        case Fault::kGarbage:
            WriteAll(fd, "garbage!garbage!");
            break;
        case Fault::kKill:
            break;
    }
}
void Strike(Fault fault, FakePeer& peer) {
    switch (fault) {
        case Fault::kClose:
            peer.Close();
            break;
        case Fault::kReset:
            peer.Reset();
            break;
        case Fault::kGarbage:
            peer.Write("garbage!garbage!");
            break;
        case Fault::kKill:
            break;
    }
}

ChildOptions ServerOptions() {
    ChildOptions options;
    options.env = {std::string("TARVO_PASSWORD=") + kPassword};
    return options;
}

// A talk-back server on loopback: each connection greets (framed, code 1), reads the
// TalkbackInfo, then runs `afterGreeting` (when given) on the first connection and counts
// the chunk bytes of every other one until the control closes.
class FakeTalkbackServer {
  public:
    explicit FakeTalkbackServer(std::function<void(int& fd)> afterGreeting)
        : afterGreeting(std::move(afterGreeting)), serving([this] { Serve(); }) {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);  // its own: it may outlive the control
    }
    ~FakeTalkbackServer() {
        stopping = true;
        // A connection of our own wakes the acceptor, which then sees `stopping`.
        const SOCKET wake = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(listener.Port());
        target.sin_addr.s_addr = inet_addr("127.0.0.1");
        connect(wake, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        serving.join();
        closesocket(wake);
        listener.Close();
        WSACleanup();
    }
    std::string Port() const { return std::to_string(listener.Port()); }
    std::atomic<int> laterChunkBytes{0};
    Gate greeted;

  private:
    void Serve() {
        for (int connection = 0; !stopping; ++connection) {
            int fd = listener.Accept();
            if (fd < 0 || stopping) {
                CloseDescriptor(fd);
                return;
            }
            ReadExactly(fd, 1);
            BYTE body[kTalkbackGreetingSize];
            TalkbackWriteGreeting(body, TalkbackGreeting{1, 0, 1});
            BYTE field[4];
            TalkbackWriteLength(field, kTalkbackGreetingSize);
            WriteAll(fd, std::string(reinterpret_cast<char*>(field), 4) +
                             std::string(reinterpret_cast<char*>(body), sizeof body));
            ReadExactly(fd, 4 + kTalkbackInfoSize);
            const bool struck = connection == 0 && afterGreeting;
            if (struck) {
                greeted.Open();
                afterGreeting(fd);
            }
            for (std::string byte; fd >= 0 && (byte = ReadExactly(fd, 1)).size() == 1;) {
                if (!struck) {
                    ++laterChunkBytes;
                }
            }
            CloseDescriptor(fd);
        }
    }

    LoopbackListener listener;
    std::atomic<bool> stopping{false};
    std::function<void(int& fd)> afterGreeting;
    std::thread serving;
};

class LinkFaultMatrixTest : public testing::TestWithParam<FaultCase> {
  protected:
    LinkFaultMatrixTest() { control().SetSVRVer(7000); }

    CTarvoCtrl& control() { return *fixture->control; }

    // Pumps the window until `count` events came (or `within` passed); returns them.
    std::vector<std::string> PumpForEvents(size_t count, Clock::duration within) {
        const auto deadline = Clock::now() + within;
        while (events.size() < count && Clock::now() < deadline) {
            PumpMessages(10);
            for (std::string& event : fixture->EventNames()) {
                events.push_back(std::move(event));
            }
        }
        return events;
    }
    // Pumps for `time` and returns every event so far.
    std::vector<std::string> PumpFor(Clock::duration time) {
        const auto until = Clock::now() + time;
        while (Clock::now() < until) {
            PumpMessages(10);
        }
        for (std::string& event : fixture->EventNames()) {
            events.push_back(std::move(event));
        }
        return events;
    }

    bool PlayingStarted() {
        const auto deadline = Clock::now() + 10s;
        while (!control().hqmEngine.IsPlaying()) {
            if (Clock::now() > deadline) {
                return false;
            }
            PumpMessages(5);
        }
        return true;
    }

    // How long `call` took.
    static Clock::duration Timed(const std::function<void()>& call) {
        const auto start = Clock::now();
        call();
        return Clock::now() - start;
    }

    // The control's end (its stop routine) within a second.
    void ExpectQuitWithinASecond() {
        EXPECT_LT(Timed([&] { fixture.reset(); }), kStopWithin);
    }

    void StartTalkback(const std::string& port) {
        control().SetIPAddress("127.0.0.1");
        control().SetdataPort(port.c_str());
        control().PostNotification(NOTIFY_TALKBACK_START);
        PumpWaitingMessages();
    }

    void RunHQMCaseAgainstAFakeServer(const FaultCase& c);
    void RunHQMKill(const FaultCase& c);
    void RunTalkbackCase(const FaultCase& c);

    std::unique_ptr<ControlFixture> fixture = std::make_unique<ControlFixture>();
    std::vector<std::string> events;
};

void LinkFaultMatrixTest::RunHQMCaseAgainstAFakeServer(const FaultCase& c) {
    Gate strike;
    std::atomic<int> commandConnections{0};
    std::atomic<int> dataConnections{0};
    FakeHQMServer server;  // after the gate: its sessions wait on it until it ends
    server.commandScript = [&](FakePeer& peer) {
        peer.WriteFramed(server.greeting);
        if (commandConnections++ == 0 && c.where == Where::kCommand) {
            peer.ReadFramed();  // the login
            strike.Wait();
            Strike(c.fault, peer);
        }
    };
    server.dataScript = [&](FakePeer& peer) {
        if (dataConnections++ == 0 && c.where == Where::kData) {
            strike.Wait();
            Strike(c.fault, peer);
        }
    };
    ASSERT_EQ(control().HQMConnect("127.0.0.1", "operator", "s3cret", server.Port()), 0);
    ASSERT_EQ(server.WaitForDataLogins(1).size(), 1u);
    strike.Open();
    const auto struck = Clock::now();
    EXPECT_EQ(PumpForEvents(c.events.size(), kReportWithin), c.events);
    EXPECT_LT(Clock::now() - struck, kReportWithin);
    EXPECT_LT(Timed([&] { control().HQMDisconnect(); }), kStopWithin);
    EXPECT_EQ(PumpFor(200ms), c.events);  // nothing more: the failure was reported once

    // The next link works.
    events.clear();
    ASSERT_EQ(control().HQMConnect("127.0.0.1", "operator", "s3cret", server.Port()), 0);
    ASSERT_EQ(control().HQMPlay("20240229", "100000", "235959", 1, 0, 7000), 0);
    EXPECT_EQ(PumpForEvents(1, 10s), std::vector<std::string>{kListed});
    ExpectQuitWithinASecond();
}

void LinkFaultMatrixTest::RunHQMKill(const FaultCase& c) {
    std::vector<std::string> expectedBefore;
    {
        ServerChild server({"--pace", "1"}, ServerOptions());
        ASSERT_EQ(control().HQMConnect("127.0.0.1", "admin", kPassword, server.port), 0);
        if (c.where == Where::kData) {
            // Killed while playing: the data connection carries audio.
            ASSERT_EQ(control().HQMPlay("20240229", "100000", "100059", 1, 0, 7000), 0);
            ASSERT_TRUE(PlayingStarted());
            PumpForEvents(2, 10s);  // 11 and 12
            ASSERT_EQ(events.size(), 2u);
            expectedBefore = events;
        } else {
            // Killed while idle: logged in, nothing asked.
            ASSERT_FALSE(server.process.WaitForLine("accepted", 10s).empty())
                << server.process.Output();
        }
        ASSERT_TRUE(server.process.Signal(SIGKILL));
        EXPECT_EQ(server.process.Wait(10s), 128 + SIGKILL);
        const auto killed = Clock::now();
        std::vector<std::string> expected = expectedBefore;
        expected.insert(expected.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(PumpForEvents(expected.size(), kReportWithin), expected);
        EXPECT_LT(Clock::now() - killed, kReportWithin);
        EXPECT_LT(Timed([&] { control().HQMDisconnect(); }), kStopWithin);
        EXPECT_EQ(PumpFor(200ms), expected);
    }
    // The next link, to a new server, works.
    events.clear();
    ServerChild next({}, ServerOptions());
    ASSERT_EQ(control().HQMConnect("127.0.0.1", "admin", kPassword, next.port), 0);
    ASSERT_EQ(control().HQMPlay("20240229", "100000", "100059", 1, 0, 7000), 0);
    EXPECT_EQ(PumpForEvents(1, 10s), std::vector<std::string>{kListed});
    ExpectQuitWithinASecond();
}

void LinkFaultMatrixTest::RunTalkbackCase(const FaultCase& c) {
    Gate strike;
    std::unique_ptr<ServerChild> child;
    std::unique_ptr<FakeTalkbackServer> fake;
    if (c.fault == Fault::kKill) {
        child = std::make_unique<ServerChild>(std::vector<std::string>{}, ServerOptions(), true);
        StartTalkback(std::to_string(child->talkbackPort));
        ASSERT_FALSE(child->process.WaitForLine("TalkbackInfo:", 10s).empty())
            << child->process.Output();
        ASSERT_TRUE(PumpFor(500ms).empty());  // a few chunks go out
        ASSERT_TRUE(child->process.Signal(SIGKILL));
        EXPECT_EQ(child->process.Wait(10s), 128 + SIGKILL);
    } else {
        fake = std::make_unique<FakeTalkbackServer>([&](int& fd) {
            strike.Wait();
            Strike(c.fault, fd);
        });
        StartTalkback(fake->Port());
        ASSERT_TRUE(fake->greeted.Wait());
        strike.Open();
    }
    const auto struck = Clock::now();
    EXPECT_EQ(PumpForEvents(c.events.size(), kReportWithin), c.events);
    EXPECT_LT(Clock::now() - struck, kReportWithin);
    EXPECT_LT(Timed([&] { control().AudioRecStop(); }), kStopWithin);
    EXPECT_EQ(PumpFor(200ms), c.events);

    // The next run works: its chunks reach a server and nothing fails.
    events.clear();
    FakeTalkbackServer next(nullptr);
    FakeTalkbackServer* const target = fake != nullptr ? fake.get() : &next;
    StartTalkback(target->Port());
    const auto deadline = Clock::now() + 10s;
    while (target->laterChunkBytes < 500 && Clock::now() < deadline) {
        PumpMessages(10);
    }
    EXPECT_GE(target->laterChunkBytes, 500);
    EXPECT_TRUE(PumpFor(0ms).empty());
    EXPECT_LT(Timed([&] { control().AudioRecStop(); }), kStopWithin);
    ExpectQuitWithinASecond();
}

TEST_P(LinkFaultMatrixTest, ReportsInTimeStopsInASecondAndConnectsAgain) {
    const FaultCase& c = GetParam();
    if (c.where == Where::kTalkback) {
        RunTalkbackCase(c);
    } else if (c.fault == Fault::kKill) {
        RunHQMKill(c);
    } else {
        RunHQMCaseAgainstAFakeServer(c);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkFaultMatrixTest,
    testing::Values(
        FaultCase{"CommandClosed", Where::kCommand, Fault::kClose, {kLinkFailed}},
        FaultCase{"CommandReset", Where::kCommand, Fault::kReset, {kLinkFailed}},
        // The server sends nothing unasked: bytes between replies put the stream out of step.
        FaultCase{"CommandGarbage", Where::kCommand, Fault::kGarbage, {kLinkFailed}},
        FaultCase{"CommandKilledWhileIdle", Where::kCommand, Fault::kKill, {kLinkFailed}},
        FaultCase{"DataClosed", Where::kData, Fault::kClose, {kLinkFailed}},
        FaultCase{"DataReset", Where::kData, Fault::kReset, {kLinkFailed}},
        // "garb" read as a length word is far above 4040: a refused frame ends the link.
        FaultCase{"DataGarbage", Where::kData, Fault::kGarbage, {kLinkFailed}},
        FaultCase{"DataKilledWhilePlaying", Where::kData, Fault::kKill, {kLinkFailed}},
        FaultCase{"TalkbackClosed", Where::kTalkback, Fault::kClose, {kTalkbackLost}},
        FaultCase{"TalkbackReset", Where::kTalkback, Fault::kReset, {kTalkbackLost}},
        FaultCase{"TalkbackKilled", Where::kTalkback, Fault::kKill, {kTalkbackLost}},
        // The control reads nothing after the greeting: the run goes on untroubled.
        FaultCase{"TalkbackGarbage", Where::kTalkback, Fault::kGarbage, {}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
