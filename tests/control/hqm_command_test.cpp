// The HQM command connection over loopback against a scriptable server: the version gate,
// the greeting checks, the exact requests, the three signals, the disconnect sequence and
// the recording-list queries.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>

#include "control_fixture.h"
#include "fake_hqm_server.h"
#include "platform/window/window.h"

namespace {

using namespace std::chrono_literals;

// Drives a control and a fake server from both ends and compares what each saw. Each test builds a
// Link, sets the server's answers before connecting, makes control calls on the test thread, then
// checks the bytes the server recorded against LoginBytes, PlayBytes and SyncBytes, and the events
// against literal texts such as this one. Events reach the test only while it pumps the control's
// window, so a check for silence comes after the step that could have posted one. Where timing
// matters, a Gate holds the server inside its answer until the test has made its next calls.
const std::string kFailed = "HQMEvent(2,0,0,'')";

// Builds the login expected on the wire. The offsets fix the text widths: the user runs from 20 to
// 36 and the password starts at 36, so a user name has 16 bytes, of which 15 can be characters.
std::string LoginBytes(const std::string& user, const std::string& password) {
    return WireBytes(56)
        .Int32(0, 7000)
        .Int32(4, 1)
        .Int32(8, 20)
        .Int32(16, 400)
        .Text(20, user)
        .Text(36, password)
        .bytes;
}

// Builds the expected play request. Date, start and end sit back to back at 16, 25 and 35, with
// the index at 48, so they are 9, 10 and 13 bytes wide, each including a NUL. The index comes
// before the camera here, the reverse of their order in HQMPlay, so take care when passing both.
std::string PlayBytes(const std::string& date, const std::string& start, const std::string& end,
                      int32_t index, int16_t camera) {
    return WireBytes(60)
        .Int32(0, 7000)
        .Int32(4, 2)
        .Text(16, date)
        .Text(25, start)
        .Text(35, end)
        .Int32(48, index)
        .Int32(52, 0xABC)  // the last five characters of LINK00ABC, read as hexadecimal
        .Int16(56, camera)
        .bytes;
}

std::string SyncBytes(const std::string& time) {
    return WireBytes(36).Int32(0, 7000).Int32(4, 6).Text(20, time).bytes;
}

// A fake server and a control that may connect to it; the control goes first.
struct Link {
    // Sets a version above the gate, so that tests about other matters get a connection. A test of
    // the gate itself calls SetSVRVer again before Connect.
    Link() { control.SetSVRVer(7000); }

    // The 0 checked here says nothing about the link: the same 0 is expected when the version gate
    // opens no connection and when the greeting is refused. The outcome shows only in the events
    // or in what the server received.
    void Connect(const char* user = "operator", const char* password = "s3cret") {
        EXPECT_EQ(control.HQMConnect("127.0.0.1", user, password, server.Port()), 0);
    }

    // Pumps the control's window until `count` events came (or 10 s passed).
    std::vector<std::string> PumpForEvents(size_t count) {
        std::vector<std::string> events;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // A count of 0 returns at once without pumping. On a timeout the short list is returned,
        // so the caller's comparison fails and shows which events did come.
        while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
            PumpMessages(20);
            // Takes the whole batch, so the result can hold more than `count` events and an
            // unexpected extra one still breaks an exact comparison. Appending relies on
            // EventNames giving each event once.
            for (std::string& event : fixture.EventNames()) {
                events.push_back(std::move(event));
            }
        }
        return events;
    }

    // The events of every notification posted so far.
    std::vector<std::string> WaitingEvents() {
        // Does not wait for events still to come, so an empty result proves silence only once
        // whatever could post has finished; callers therefore call HQMDisconnect first.
        PumpWaitingMessages();
        return fixture.EventNames();
    }

    // Succeeds whether or not a link is up, since a request is kept until a login can carry it.
    // Tests tell their requests apart by `start` and `camera`.
    void Play(const char* start, SHORT camera = 1) {
        EXPECT_EQ(control.HQMPlay("20240229", start, "235959", camera, 0, 7000), 0);
    }

    // Members are destroyed in reverse order, so the server must stay declared before the fixture
    // to outlive the control. The reference comes last because it is bound from the fixture.
    FakeHQMServer server;
    ControlFixture fixture;
    CTarvoCtrl& control = *fixture.control;
};

// Pins the gate's edge from both sides: 6100 opens no connection, 6101 does. Connect and
// HQMDisconnect still return 0 with the gate shut, and no failure event is posted, so the host
// gets no sign of it.
TEST(HQMCommand, ServerVersionSettingOf6100OrLessOpensNothing) {
    for (LONG setting : {6100, -1}) {
        SCOPED_TRACE(setting);
        Link link;
        EXPECT_EQ(link.control.SetSVRVer(setting), 0);
        link.Connect();
        EXPECT_EQ(link.control.HQMDisconnect(), 0);
        EXPECT_EQ(link.server.SettledConnectionCount(), 0u);
        EXPECT_TRUE(link.WaitingEvents().empty());
    }
    Link link;
    link.control.SetSVRVer(6101);
    link.Connect();
    EXPECT_EQ(link.server.WaitForCommandMessages(1).size(), 1u);
}

// The second case fixes the order of the checks: a server of version 6000 that also reports status
// 10 gives event 9 with its number 3, not the plain failure its version alone would cause. The
// remaining cases mark the edges: version 6100 fails and 6101 passes, 79 bytes fail and 80 pass,
// and extra bytes up to the 300 tried are accepted.
TEST(HQMCommand, GreetingIsCheckedForStatusThenVersion) {
    struct Case {
        const char* name;
        FakeHQMServer::Script script;
        std::vector<std::string> events;
        bool loggedIn;
    };
    auto sends = [](std::string body) {
        // Captures the body by copy because the script runs later on the server's side, long after
        // this parameter is gone.
        return [body](FakePeer& peer) { peer.WriteFramed(body); };
    };
    const std::vector<Case> cases = {
        {"too many users", sends(GreetingBody(7000, 10, 5)), {"HQMEvent(9,5,0,'')"}, false},
        {"too many users on an old server",
         sends(GreetingBody(6000, 10, 3)),
         {"HQMEvent(9,3,0,'')"},
         false},
        {"old server", sends(GreetingBody(6100, 0)), {kFailed}, false},
        {"79 bytes", sends(GreetingBody(7000, 0, 1, 79)), {kFailed}, false},
        {"empty", sends(""), {kFailed}, false},
        {"closed before the greeting", [](FakePeer& peer) { peer.Close(); }, {kFailed}, false},
        {"80 bytes from version 6101", sends(GreetingBody(6101, 0)), {}, true},
        {"longer than 80 bytes", sends(GreetingBody(7000, 0, 1, 300)), {}, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Link link;
        link.server.commandScript = test.script;
        link.Connect();
        if (test.loggedIn) {
            // Logged in: the login went out and the data connection followed.
            EXPECT_EQ(link.server.WaitForCommandMessages(1).size(), 1u);
            EXPECT_EQ(link.server.WaitForDataLogins(1).size(), 1u);
        } else {
            EXPECT_EQ(link.PumpForEvents(test.events.size()), test.events);
        }
        // Disconnecting after a refused greeting must add no second failure to the one already
        // taken, and disconnecting a logged-in link must add none at all.
        link.control.HQMDisconnect();
        EXPECT_TRUE(link.WaitingEvents().empty());
        // A refused greeting leaves just the command connection, with no login sent on it; an
        // accepted one adds the data connection, hence 2.
        EXPECT_EQ(link.server.SettledConnectionCount(), test.loggedIn ? 2u : 1u);
        EXPECT_EQ(link.server.WaitForCommandMessages(0).size(), test.loggedIn ? 1u : 0u);
    }
}

TEST(HQMCommand, ServerIsFoundByAddressOrNameOrReportedMissing) {
    struct Case {
        const char* address;
        bool listening;
        bool loggedIn;
    };
    for (const Case& test :
         {Case{"localhost", true, true}, Case{"127.0.0.1", false, false}, Case{"", true, false}}) {
        SCOPED_TRACE(test.address);
        Link link;
        // The port of the case without a listener must be one nobody serves, so that the failure
        // comes from the connection attempt and not from a greeting.
        const u_short port = test.listening ? link.server.Port() : UnusedLoopbackPort();
        link.control.HQMConnect(test.address, "operator", "s3cret", port);
        if (test.loggedIn) {
            EXPECT_EQ(link.server.WaitForCommandMessages(1).size(), 1u);
        } else {
            EXPECT_EQ(link.PumpForEvents(1), std::vector<std::string>{kFailed});
        }
    }
}

// Both requests are made with no link up, and must be kept and sent behind the login. The second
// case overfills every text: the 17-character user is cut to 15, the 13-character start to 9 and
// the 14-character end to 12. The negative index and camera must pass through unchanged.
TEST(HQMCommand, RequestsMadeBeforeConnectGoOutRightAfterTheLoginExactly) {
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        const char* date;
        const char* start;
        const char* end;
        LONG index;
        SHORT camera;
        const char* time;
        std::vector<std::string> expected;  // login, play, sync
    };
    const std::vector<Case> cases = {
        {"as given",
         "operator",
         "s3cret",
         "20240229",
         "101500",
         "113000",
         2,
         3,
         "20240229101500",
         {LoginBytes("operator", "s3cret"), PlayBytes("20240229", "101500", "113000", 2, 3),
          SyncBytes("20240229101500")}},
        // Every text is cut to its wire field, one byte kept for the NUL.
        {"cut to the fields",
         "abcdefghijklmnopq",
         "0123456789ABCDEFGH",
         "2024022912",
         "1015001234567",
         "11300012345678",
         -1,
         -2,
         "2024022910150012345",
         {LoginBytes("abcdefghijklmno", "0123456789ABCDE"),
          PlayBytes("20240229", "101500123", "113000123456", -1, -2),
          SyncBytes("202402291015001")}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Link link;
        // HQMPlay takes the camera before the index. The values differ within each case (3 and 2,
        // then -2 and -1), so swapping them would show up in the expected bytes.
        EXPECT_EQ(
            link.control.HQMPlay(test.date, test.start, test.end, test.camera, test.index, 7000),
            0);
        EXPECT_TRUE(link.control.SyncTime(test.time));
        link.Connect(test.user, test.password);
        EXPECT_EQ(link.server.WaitForCommandMessages(3), test.expected);
        EXPECT_EQ(link.PumpForEvents(1), std::vector<std::string>{"HQMEvent(11,1,0,'')"});
        // The data login echoes the link fields of the stored greeting.
        EXPECT_EQ(link.server.WaitForDataLogins(1),
                  std::vector<std::string>{WireBytes(64)
                                               .Int32(0, 7000)
                                               .Int32(4, 20)
                                               .Int32(8, 17)
                                               .Text(12, "LINK00ABC")
                                               .Int32(52, 0x5EED)
                                               .bytes});
    }
}

// One request can be in flight and one can wait behind it; a newer play overwrites the waiting
// one. Of the three calls, 100000 and 120000 are sent and 110000 is lost without an event of its
// own.
TEST(HQMCommand, PlayCallsMadeWhileARequestIsInFlightSendOnlyTheNewest) {
    Link link;
    Gate release;
    link.server.playAnswer = [&](const std::string&) -> std::optional<std::string> {
        release.Wait();
        return PlayReplyBody(0, 1, {{"20240229100000", "20240229100100"}});
    };
    link.Connect();
    link.Play("100000", 1);
    // Waits for the login and the first play to arrive. Without this the first request might still
    // be waiting, and the later calls would replace it too.
    ASSERT_EQ(link.server.WaitForCommandMessages(2).size(), 2u);
    link.Play("110000", 2);  // both wait while the first request's reply is awaited
    link.Play("120000", 3);
    release.Open();
    EXPECT_EQ(link.PumpForEvents(2),
              (std::vector<std::string>{"HQMEvent(11,1,0,'')", "HQMEvent(11,1,0,'')"}));
    // Acts as an end marker: with the sync as the fourth message, right after 120000, the skipped
    // play cannot have been sent before or between them.
    link.control.SyncTime("20240229120000");
    const std::vector<std::string> messages = link.server.WaitForCommandMessages(4);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[1], PlayBytes("20240229", "100000", "235959", 0, 1));
    EXPECT_EQ(messages[2], PlayBytes("20240229", "120000", "235959", 0, 3));
    EXPECT_EQ(messages[3], SyncBytes("20240229120000"));
}

TEST(HQMCommand, RequestsWaitForTheNextLoginUnlessADisconnectDropsThem) {
    Link link;
    link.Play("100000");
    link.control.SyncTime("20240229100000");
    // The order around a disconnect decides a request's fate: one made before it is dropped, while
    // one made after it, like the 110000 below, is kept for the next login.
    link.control.HQMDisconnect();  // drops both: no link served them
    link.Connect();
    ASSERT_EQ(link.server.WaitForCommandMessages(1).size(), 1u);
    link.control.HQMDisconnect();
    link.Play("110000");  // waits for the next login
    link.Connect("second", "pw");
    link.control.SyncTime("20240229110000");
    // The server's record spans both connections, so the first login counts among the four.
    // Neither 100000 request appears in it.
    EXPECT_EQ(link.server.WaitForCommandMessages(4),
              (std::vector<std::string>{
                  LoginBytes("operator", "s3cret"), LoginBytes("second", "pw"),
                  PlayBytes("20240229", "110000", "235959", 0, 1), SyncBytes("20240229110000")}));
    EXPECT_EQ(link.PumpForEvents(1), std::vector<std::string>{"HQMEvent(11,1,0,'')"});
}

// Covers the two places where the command thread blocks on the server. A disconnect there counts
// as a lost link and posts exactly one failure, unlike a disconnect while idle, which is silent.
TEST(HQMCommand, DisconnectWhileTheThreadWaitsOnTheServerReportsAFailure) {
    for (const bool duringPlay : {false, true}) {
        SCOPED_TRACE(duringPlay ? "waiting for a play reply" : "waiting for the greeting");
        Link link;
        Gate arrived;
        Gate release;
        if (duringPlay) {
            link.server.playAnswer = [&](const std::string&) -> std::optional<std::string> {
                arrived.Open();
                release.Wait();
                return std::nullopt;
            };
            link.Play("100000");
        } else {
            link.server.commandScript = [&](FakePeer&) {
                arrived.Open();
                release.Wait();
            };
        }
        link.Connect();
        ASSERT_TRUE(arrived.Wait());
        // The server is still held at `release`, so the disconnect has to end the thread's wait
        // itself and not rely on an answer. Opening the gate first would let the server's own
        // close cause the failure instead.
        EXPECT_EQ(link.control.HQMDisconnect(), 0);
        release.Open();
        EXPECT_EQ(link.control.commandThread, nullptr);
        EXPECT_EQ(link.control.dataThread, nullptr);
        EXPECT_EQ(link.control.commandSocket.load(), INVALID_SOCKET);
        EXPECT_EQ(link.control.dataSocket.load(), INVALID_SOCKET);
        EXPECT_EQ(link.WaitingEvents(), std::vector<std::string>{kFailed});
    }
}

TEST(HQMCommand, DisconnectWhileIdleEndsBothConnectionsSilently) {
    Link link;
    link.Connect();
    // Both logins must have arrived before the disconnect; otherwise it could catch the thread
    // waiting for the greeting, which reports a failure. With no play outstanding, the thread then
    // has no reply to wait for.
    ASSERT_EQ(link.server.WaitForCommandMessages(1).size(), 1u);
    ASSERT_EQ(link.server.WaitForDataLogins(1).size(), 1u);
    EXPECT_EQ(link.control.HQMDisconnect(), 0);
    EXPECT_FALSE(link.control.hqmRunning.load());
    EXPECT_EQ(link.control.commandThread, nullptr);
    EXPECT_EQ(link.control.dataThread, nullptr);
    EXPECT_TRUE(link.server.WaitForClosedConnections(2));
    EXPECT_TRUE(link.WaitingEvents().empty());
    EXPECT_EQ(link.control.HQMDisconnect(), 0);  // a second time finds nothing to do
}

TEST(HQMCommand, RecordingListIsReadByIndexUntilDisconnect) {
    Link link;
    // The second start time fills its 17 bytes, so it runs on into its end time.
    link.server.playReply = PlayReplyBody(0, 3,
                                          {{"20240229100000", "20240229100100"},
                                           {"20240229110000123", "20240229110100"},
                                           {"20240229120000", "20240229120100"}});
    EXPECT_EQ(link.control.GetHQMAudioCount(), 0);
    link.Play("000000");
    link.Connect();
    EXPECT_EQ(link.PumpForEvents(1), std::vector<std::string>{"HQMEvent(11,3,0,'')"});
    CTarvoCtrl& c = link.control;
    EXPECT_EQ(c.GetHQMAudioCount(), 3);
    // Valid indexes run from 0 to 2 for a count of 3; -1 and 3 probe just outside each end.
    const std::vector<std::pair<LONG, std::pair<std::string, std::string>>> expected = {
        {-1, {"", ""}},
        {0, {"20240229100000", "20240229100100"}},
        {1, {"2024022911000012320240229110100", "20240229110100"}},
        {2, {"20240229120000", "20240229120100"}},
        {3, {"", ""}},
    };
    for (const auto& [index, texts] : expected) {
        EXPECT_EQ(c.GetHQMAudioStartTime(index), texts.first) << index;
        EXPECT_EQ(c.GetHQMAudioEndTime(index), texts.second) << index;
    }
    c.HQMDisconnect();
    // The count outlives the disconnect although the entries can no longer be read, so a caller
    // must not take a positive count as proof that a list is there.
    EXPECT_EQ(c.GetHQMAudioCount(), 3);
    for (const auto& [index, texts] : expected) {
        EXPECT_EQ(c.GetHQMAudioStartTime(index), "") << index;
        EXPECT_EQ(c.GetHQMAudioEndTime(index), "") << index;
    }
}

// All steps share one link, so each starts from the count and list the previous one left, and
// reordering them changes what is tested. A zero code with count -2 posts event 10 with zeros, yet
// GetHQMAudioCount returns the raw -2.
TEST(HQMCommand, EachPlayReplySetsTheCountAndOnlyAPositiveOneTheList) {
    struct Step {
        std::string reply;
        std::string event;
        LONG count;
        std::vector<std::pair<LONG, std::string>> startTimes;
    };
    std::string full = PlayReplyBody(0, 13, std::vector<ReplyEntry>(13, {"20240229130000", "x"}));
    full.resize(10240, '\0');  // the longest reply accepted
    const std::vector<Step> steps = {
        {PlayReplyBody(0, 2, {{"20240229100000", "a"}, {"20240229110000", "b"}}),
         "HQMEvent(11,2,0,'')",
         2,
         {{1, "20240229110000"}}},
        // Code 4 means none, whatever the count says; the old list stays but is unreadable.
        {PlayReplyBody(4, 5, {{"20240229120000", "c"}}), "HQMEvent(10,0,0,'')", 0, {{0, ""}}},
        {PlayReplyBody(0, -2, {}), "HQMEvent(10,0,0,'')", -2, {{0, ""}, {-1, ""}}},
        {full, "HQMEvent(11,13,0,'')", 13, {{12, "20240229130000"}, {13, ""}}},
        // A count beyond the entries sent: the missing entries read as empty.
        {PlayReplyBody(0, 20, {{"20240229140000", "d"}}),
         "HQMEvent(11,20,0,'')",
         20,
         {{0, "20240229140000"}, {5, ""}, {19, ""}}},
    };
    Link link;
    std::deque<std::string> replies;
    for (const Step& step : steps) {
        replies.push_back(step.reply);
    }
    std::mutex repliesLock;
    link.server.playAnswer = [&](const std::string&) -> std::optional<std::string> {
        // The answer runs on the server's side, and each play takes one reply from the front. Five
        // steps make five plays, which uses up the queue exactly.
        std::lock_guard guard(repliesLock);
        std::string reply = replies.front();
        replies.pop_front();
        return reply;
    };
    link.Connect();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.event);
        link.Play("000000");
        // Taking the event before the next play keeps the requests apart; two plays in quick
        // succession could merge into one and leave the replies out of step.
        EXPECT_EQ(link.PumpForEvents(1), std::vector<std::string>{step.event});
        EXPECT_EQ(link.control.GetHQMAudioCount(), step.count);
        for (const auto& [index, text] : step.startTimes) {
            EXPECT_EQ(link.control.GetHQMAudioStartTime(index), text) << index;
        }
    }
}

// A bad reply ends the link with one failure but leaves the earlier list readable until
// HQMDisconnect. The 10241 bytes are one more than the longest reply accepted. The eight bytes of
// value 4 give 0x04040404, or 67372036, when read as a 32-bit number, so they stand for neither
// code 4 nor a small count.
TEST(HQMCommand, FailedPlayReplyEndsTheLinkAndKeepsTheList) {
    struct Case {
        const char* name;
        std::function<void(FakePeer&)> answer;
    };
    const std::vector<Case> cases = {
        {"longer than 10240 bytes",
         [](FakePeer& peer) { peer.WriteFramed(std::string(10241, '\0')); }},
        {"too short for its count", [](FakePeer& peer) { peer.WriteFramed(std::string(8, 4)); }},
        {"empty", [](FakePeer& peer) { peer.WriteFramed(""); }},
        {"cut short",
         [](FakePeer& peer) {
             // Sends only the first 700 bytes of a frame whose body alone is 900, then closes, so
             // the control's read ends partway through the reply.
             peer.Write(Framed(std::string(900, '\0')).substr(0, 700));
             peer.Close();
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Link link;
        Gate answered;
        // This script stands in for the whole command session, so it must send the greeting and
        // read the login itself before it can answer plays.
        link.server.commandScript = [&](FakePeer& peer) {
            peer.WriteFramed(link.server.greeting);
            peer.ReadFramed();  // login
            peer.ReadFramed();  // first play request
            peer.WriteFramed(PlayReplyBody(0, 1, {{"20240229100000", "20240229100100"}}));
            peer.ReadFramed();  // second play request
            test.answer(peer);
            answered.Open();
            // Keeps the connection open after the bad answer, so that in the cases that do not
            // close it themselves the failure comes from the reply and not from the server
            // leaving.
            peer.ReadFramed();  // nothing more comes before the control closes
        };
        link.Connect();
        link.Play("100000");
        EXPECT_EQ(link.PumpForEvents(1), std::vector<std::string>{"HQMEvent(11,1,0,'')"});
        link.Play("110000");
        EXPECT_EQ(link.PumpForEvents(1), std::vector<std::string>{kFailed});
        EXPECT_EQ(link.control.GetHQMAudioCount(), 1);
        EXPECT_EQ(link.control.GetHQMAudioStartTime(0), "20240229100000");
        // The thread has ended: a further request is not sent.
        link.control.SyncTime("20240229110000");
        link.control.HQMDisconnect();
        // Three messages are the login and the two plays. The disconnect above has ended the link,
        // so the record can be taken as it stands without waiting for more.
        EXPECT_EQ(link.server.WaitForCommandMessages(0).size(), 3u);
        EXPECT_EQ(link.control.GetHQMAudioStartTime(0), "");
        EXPECT_TRUE(answered.Wait());
    }
}

// A refused play returns -1 and must leave nothing behind, whether made before the login or while
// the link is up. The sync that follows shows this by arriving directly after the login.
TEST(HQMCommand, PlayNeedsTheAccessConstant) {
    {
        Link link;
        EXPECT_EQ(link.control.HQMPlay("20240229", "100000", "110000", 1, 0, 6999), -1);
        link.Connect();
        ASSERT_EQ(link.server.WaitForCommandMessages(1).size(), 1u);
        EXPECT_EQ(link.control.HQMPlay("20240229", "100000", "110000", 1, 0, 0), -1);
        link.control.SyncTime("20240229100000");
        EXPECT_EQ(link.server.WaitForCommandMessages(2),
                  (std::vector<std::string>{LoginBytes("operator", "s3cret"),
                                            SyncBytes("20240229100000")}));
    }
    // Set before the next Link is built, so the new control sees it from the start. It replaces
    // the default value: the constant accepted elsewhere in these tests is now refused.
    setenv("TARVO_HQM_ACCESS", "4242", 1);
    {
        Link link;
        EXPECT_EQ(link.control.HQMPlay("20240229", "100000", "110000", 1, 0, 7000), -1);
        EXPECT_EQ(link.control.HQMPlay("20240229", "100000", "110000", 1, 0, 4242), 0);
        link.Connect();
        EXPECT_EQ(link.server.WaitForCommandMessages(2).size(), 2u);
    }
    // Restores the default for later tests in the same process. The block above uses only EXPECT
    // checks, because a failing ASSERT would return from the test and skip this line.
    unsetenv("TARVO_HQM_ACCESS");
}

// HQMConnect on a live link first takes the old one down, closing both its connections and
// dropping its waiting play, and then logs in to the new server. `second` is declared before the
// Link so that it outlives the control connected to it.
TEST(HQMCommand, ConnectWhileUpReplacesTheLinkAndDropsItsRequests) {
    FakeHQMServer second;
    Link link;
    Gate arrived;
    Gate release;
    link.server.playAnswer = [&](const std::string&) -> std::optional<std::string> {
        arrived.Open();
        release.Wait();
        return std::nullopt;
    };
    link.Connect();
    link.Play("100000");
    ASSERT_TRUE(arrived.Wait());
    link.Play("110000");  // pending behind the first request
    // Called while the first server is still held in its answer, so replacing the link must not
    // depend on that reply ever coming.
    EXPECT_EQ(link.control.HQMConnect("127.0.0.1", "second", "pw", second.Port()), 0);
    release.Open();
    EXPECT_TRUE(link.server.WaitForClosedConnections(2));
    link.control.SyncTime("20240229110000");
    // The new server gets its login and then the sync; the 110000 play that was pending on the old
    // link does not carry over.
    EXPECT_EQ(second.WaitForCommandMessages(2),
              (std::vector<std::string>{LoginBytes("second", "pw"), SyncBytes("20240229110000")}));
    // The old thread was woken in its wait for the reply.
    EXPECT_EQ(link.PumpForEvents(1), std::vector<std::string>{kFailed});
    link.control.HQMDisconnect();
}

// A play made after a failure is accepted but lost, unlike one made after HQMDisconnect, which
// waits for the next login. A host that wants its request kept across a failed link must make it
// after disconnecting or after reconnecting.
TEST(HQMCommand, RequestMadeAfterAFailedLinkIsDroppedByTheNextConnect) {
    FakeHQMServer good;
    Link link;
    link.server.greeting = GreetingBody(6000, 0);
    link.Connect();
    EXPECT_EQ(link.PumpForEvents(1), std::vector<std::string>{kFailed});
    link.Play("100000");  // nobody serves it: the thread has ended
    // Uses another server because the first one would refuse again with its version 6000 greeting.
    // The sync arriving straight after the login shows that the play was dropped.
    link.control.HQMConnect("127.0.0.1", "operator", "s3cret", good.Port());
    link.control.SyncTime("20240229100000");
    EXPECT_EQ(
        good.WaitForCommandMessages(2),
        (std::vector<std::string>{LoginBytes("operator", "s3cret"), SyncBytes("20240229100000")}));
    link.control.HQMDisconnect();
}

}  // namespace
