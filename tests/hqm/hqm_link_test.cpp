// The HQM link on its own: a link, an engine on the null device and a callable that records
// every report, against the fake HQM server on loopback. No control takes part.

#include "hqm/hqm_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_hqm_server.h"
#include "platform/sound/sound_device_choice.h"

namespace {

using namespace std::chrono_literals;

// The reports, in order, from whichever thread made them.
class ReportRecorder {
  public:
    HQMReportFn Callable() {
        return [this](HQMLinkReport report) {
            std::lock_guard guard(lock);
            reports.push_back(report);
            changed.notify_all();
        };
    }
    // Waits (up to 10 s) for `count` reports; returns all so far.
    std::vector<HQMLinkReport> WaitFor(size_t count) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, 10s, [&] { return reports.size() >= count; });
        return reports;
    }
    std::vector<HQMLinkReport> Now() {
        std::lock_guard guard(lock);
        return reports;
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<HQMLinkReport> reports;
};

class HQMLinkTest : public ::testing::Test {
  protected:
    HQMLinkTest() {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
        engine.SetDevice(SoundDeviceChoice::Null());
    }
    ~HQMLinkTest() override {
        link.reset();
        WSACleanup();
    }

    void Connect() { link->Connect("127.0.0.1", "operator", "s3cret", server.Port()); }

    // Until the data thread has logged in and queued the silence frame the server sends
    // after its reply: from then on only the owner ends the data connection.
    void ConnectAndWaitForData() {
        BYTE frame[kHQMAudioFrameHeaderSize];
        const SYSTEMTIME time{2024, 2, 4, 29, 10, 0, 0, 0};
        const size_t length = HQMWriteAudioFrame(frame, kHQMFrameSilence, time, {});
        server.dataAfterLogin.assign(reinterpret_cast<const char*>(frame), length);
        Connect();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (engine.QueueCount() < 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(engine.QueueCount(), 1);
    }

    FakeHQMServer server;
    CAudioPlayer engine;
    std::atomic<LONG> serverVersion{7000};
    ReportRecorder recorder;
    std::unique_ptr<HQMLink> link =
        std::make_unique<HQMLink>(engine, serverVersion, recorder.Callable());
};

TEST_F(HQMLinkTest, APlayRequestIsServedAndItsListReported) {
    ConnectAndWaitForData();
    link->RequestPlay("20240229", "100000", "235959", 1, 0);
    EXPECT_EQ(recorder.WaitFor(1), std::vector<HQMLinkReport>{HQMLinkReport::kRecordingList});
    EXPECT_EQ(link->RecordingCount(), 1);
    EXPECT_EQ(link->RecordingStartTime(0).substr(0, 14), "20240229100000");
    EXPECT_EQ(link->RecordingEndTime(0).substr(0, 14), "20240229100100");
    EXPECT_EQ(server.WaitForCommandMessages(2).size(), 2u);  // the login and the request

    // Ended by its owner, the link reports nothing more and lets everything go; the count
    // stays, the list goes.
    link->Disconnect();
    EXPECT_FALSE(link->WorkRemains());
    EXPECT_EQ(link->RecordingCount(), 1);
    EXPECT_EQ(link->RecordingStartTime(0), "");
    EXPECT_TRUE(server.WaitForClosedConnections(2));
    EXPECT_EQ(recorder.Now(), std::vector<HQMLinkReport>{HQMLinkReport::kRecordingList});
}

TEST_F(HQMLinkTest, ARefusingGreetingIsReportedWithItsUserCount) {
    server.greeting = GreetingBody(7000, kHQMStatusTooManyUsers, 42);
    Connect();
    EXPECT_EQ(recorder.WaitFor(1), std::vector<HQMLinkReport>{HQMLinkReport::kTooManyUsers});
    EXPECT_EQ(link->GreetingUserCount(), 42);
    link->Disconnect();
    EXPECT_TRUE(server.WaitForDataLogins(0).empty());  // no data connection was opened
}

TEST_F(HQMLinkTest, AnOldServerSettingOpensNothingAndReportsNothing) {
    serverVersion = kOldServerVersion;
    Connect();
    link->Disconnect();
    EXPECT_EQ(server.SettledConnectionCount(), 0u);
    EXPECT_TRUE(recorder.Now().empty());
}

// Both connections ask for no delay and keep-alive, so that a vanished server is found.
TEST_F(HQMLinkTest, BothConnectionsCarryTheLinkSocketOptions) {
    ConnectAndWaitForData();
    for (const SOCKET s : {link->commandSocket.load(), link->dataSocket.load()}) {
        LinkSocketOptions seen{};
        ASSERT_EQ(GetLinkSocketOptions(s, &seen), 0);
        EXPECT_TRUE(seen.noDelay);
        EXPECT_TRUE(seen.keepAlive);
        EXPECT_EQ(seen.keepAliveIdleSeconds, kLinkSocketOptions.keepAliveIdleSeconds);
        EXPECT_EQ(seen.keepAliveProbes, kLinkSocketOptions.keepAliveProbes);
    }
}

TEST_F(HQMLinkTest, AServerThatClosesAfterTheLoginReportsAFailedLinkOnce) {
    server.playAnswer = [&](const std::string&) -> std::optional<std::string> {
        return std::nullopt;  // closes the command connection instead of answering
    };
    ConnectAndWaitForData();
    link->RequestPlay("20240229", "100000", "235959", 1, 0);
    EXPECT_EQ(recorder.WaitFor(1), std::vector<HQMLinkReport>{HQMLinkReport::kLinkFailed});
    link->Disconnect();
    EXPECT_EQ(recorder.Now(), std::vector<HQMLinkReport>{HQMLinkReport::kLinkFailed});
}

// A command connection that ends while the link waits for requests is a lost link, found
// as soon as it turns readable; a server that ends both connections is reported
// once. The design reported nothing for an idle link, so a vanished host went unseen.
TEST_F(HQMLinkTest, EveryEndOfAnIdleLinkIsReportedOnce) {
    struct Case {
        const char* name;
        std::function<void(FakePeer&)> command;  // after the login came
        std::function<void(FakePeer&)> data;     // after the login reply
    };
    const Case cases[] = {
        {"command closed", [](FakePeer& peer) { peer.Close(); }, {}},
        {"command reset", [](FakePeer& peer) { peer.Reset(); }, {}},
        {"bytes nobody asked for on the command connection",
         [](FakePeer& peer) { peer.Write("garbage!"); },
         {}},
        {"both closed", [](FakePeer& peer) { peer.Close(); }, [](FakePeer& peer) { peer.Close(); }},
        {"both reset", [](FakePeer& peer) { peer.Reset(); }, [](FakePeer& peer) { peer.Reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate dataUp;
        Gate end;
        FakeHQMServer caseServer;  // after the gates: its sessions use them until it ends
        caseServer.commandScript = [&](FakePeer& peer) {
            peer.WriteFramed(caseServer.greeting);
            peer.ReadFramed();  // the login
            end.Wait();
            c.command(peer);
        };
        caseServer.dataScript = [&](FakePeer& peer) {
            dataUp.Open();
            end.Wait();
            if (c.data) {
                c.data(peer);
            }
        };
        ReportRecorder caseRecorder;
        HQMLink caseLink(engine, serverVersion, caseRecorder.Callable());
        caseLink.Connect("127.0.0.1", "operator", "s3cret", caseServer.Port());
        ASSERT_TRUE(dataUp.Wait());
        end.Open();
        EXPECT_EQ(caseRecorder.WaitFor(1), std::vector<HQMLinkReport>{HQMLinkReport::kLinkFailed});
        if (c.data) {  // the data thread has found its end too
            ASSERT_NE(caseLink.dataThread, nullptr);
            EXPECT_EQ(caseLink.dataThread->Wait(10000), WAIT_OBJECT_0);
        }
        caseLink.Disconnect();
        EXPECT_EQ(caseRecorder.Now(), std::vector<HQMLinkReport>{HQMLinkReport::kLinkFailed});
    }
}

}  // namespace
