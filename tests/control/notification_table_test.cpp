// Every notification code against the events it fires, with and without the stop flags.

#include <gtest/gtest.h>

#include <functional>

#include "control/notifications.h"
#include "control_fixture.h"
#include "tarvo/hqm_audio_events.h"

namespace {

// Checks how the control turns notification codes into host events. The table test gives each row
// its own control, applies the row's state, sends the code and compares the events and message
// boxes with the expected lists. The tests after it cover what a table row cannot show: posts from
// another thread, the addresses handed to the host, and state that one notification leaves behind
// for the next. State has to be set before the code is sent, because the pump handles it straight
// away.
struct Case {
    UINT code;
    std::function<void(CTarvoCtrl&)> before;  // state the posting thread would have set
    std::vector<std::string> events;
    std::vector<std::string> boxes;
};

// Sets the flag directly instead of calling AudioStop, which also queues a message, so a row's
// result comes from its own code alone.
void StopRequested(CTarvoCtrl& control) {
    control.stopRequested = 1;
}

// A flag separate from stopRequested: in the table it silences 115, which still fires under
// StopRequested, while 109, 110 and 111 are silenced by stopRequested.
void TalkbackStopRequested(CTarvoCtrl& control) {
    control.talkbackStopRequested = 1;
}

const std::string kDeviceBox =
    "box:Tarvo:Please download DirectX at:\nhttps://www.alsa-project.org/wiki/Download";

// Event lists are compared in order, so 113 must fire RecDeviceFail before
// CannotConnectBackToAudioServer. The last row writes 123 in hex (0x7B = 7 * 16 + 11) and expects
// the same event with the stop flag set as the plain 123 row does without it.
TEST(NotificationTable, EachCodeFiresItsEvents) {
    const std::vector<Case> cases = {
        {101, nullptr, {"UpdateAudioPlayTime(@,@)"}, {}},
        {103, nullptr, {}, {}},
        {104, nullptr, {}, {}},
        {105, nullptr, {}, {}},
        // 106 starts a talk-back run, whose events come from that run (the talk-back tests).
        {107, nullptr, {"RecDisconnectFromServer()"}, {}},
        {107, StopRequested, {"RecDisconnectFromServer()"}, {}},
        {109, nullptr, {"CannotConnectToServer()"}, {}},
        {109, StopRequested, {}, {}},
        {110, nullptr, {"TooManyUserLogin(0)"}, {}},
        {110, [](CTarvoCtrl& c) { c.loginUserCount = -3; }, {"TooManyUserLogin(-3)"}, {}},
        {110, StopRequested, {}, {}},
        {111, nullptr, {"OnPlayDisconnectFromServer()"}, {}},
        {111, StopRequested, {}, {}},
        {113, nullptr, {"RecDeviceFail()", "CannotConnectBackToAudioServer()"}, {kDeviceBox}},
        {113, StopRequested, {"RecDeviceFail()", "CannotConnectBackToAudioServer()"}, {kDeviceBox}},
        {114, StopRequested, {}, {}},
        {115, nullptr, {"CannotConnectBackToAudioServer()"}, {}},
        {115, StopRequested, {"CannotConnectBackToAudioServer()"}, {}},
        {115, TalkbackStopRequested, {}, {}},
        {116, StopRequested, {"RecDisconnectFromServer()"}, {}},
        {117,
         [](CTarvoCtrl& c) { c.talkbackLink.userCount = 7; },
         {"TooManyUserInBackAudioServer(7)"},
         {}},
        {118, nullptr, {}, {}},
        {119, StopRequested, {"HQMEvent(2,0,0,'')"}, {}},
        {120,
         [](CTarvoCtrl& c) { c.hqmLink.greeting.userCount = 300; },
         {"HQMEvent(9,300,0,'')"},
         {}},
        {121, nullptr, {"HQMEvent(10,0,0,'')"}, {}},
        {122, [](CTarvoCtrl& c) { c.hqmLink.recordingCount = 3; }, {"HQMEvent(11,3,0,'')"}, {}},
        {122, StopRequested, {"HQMEvent(11,0,0,'')"}, {}},
        {123, nullptr, {"HQMEvent(12,0,0,'')"}, {}},
        {124, StopRequested, {"HQMEvent(14,0,0,'')"}, {}},
        {670, StopRequested, {"HQMEvent(13,0,0,'')"}, {}},
        // Codes outside the table, including the neighbours of the ones in it.
        {0, nullptr, {}, {}},
        {102, nullptr, {}, {}},
        {108, nullptr, {}, {}},
        {112, nullptr, {}, {}},
        {125, nullptr, {}, {}},
        {669, nullptr, {}, {}},
        {0x7B, StopRequested, {"HQMEvent(12,0,0,'')"}, {}},
    };
    // A new control for every row, since codes leave state behind: 107 sets talkbackStopRequested,
    // which would silence the 115 rows that follow it.
    for (const Case& c : cases) {
        ControlFixture fixture;
        // Rows with nullptr hold an empty std::function, and calling one would throw
        // std::bad_function_call.
        if (c.before) {
            c.before(*fixture.control);
        }
        fixture.Notify(c.code);
        // Not fatal, so one wrong row does not hide the later ones; the code in the message tells
        // which row it was.
        EXPECT_EQ(fixture.EventNames(), c.events) << "notification " << c.code;
        EXPECT_EQ(fixture.presenter.shown, c.boxes) << "notification " << c.code;
    }
}

TEST(NotificationTable, EventsFireOnTheHostThreadInPostingOrder) {
    ControlFixture fixture;
    std::thread worker([&] {
        // A thread that reports two things in a row, as the talk-back thread does.
        fixture.control->PostNotification(NOTIFY_TALKBACK_CANNOT_CONNECT);
        fixture.control->PostNotification(NOTIFY_TALKBACK_STOP);
        fixture.control->PostNotification(NOTIFY_HQM_NO_RECORDINGS);
        fixture.control->PostNotification(NOTIFY_HQM_FAILED);
    });
    // The worker is joined before anything is pumped, so posting must not wait for the handler,
    // and all four notifications are queued before the first one runs.
    worker.join();
    PumpWaitingMessages();
    const std::vector<RecordedEvent> events = fixture.recorder->Take();
    // Four posts but three events: the talk-back stop fires none. The check is fatal because the
    // lines below index into the list.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(Describe(events[0]), "CannotConnectBackToAudioServer()");
    EXPECT_EQ(Describe(events[1]), "HQMEvent(10,0,0,'')");
    EXPECT_EQ(Describe(events[2]), "HQMEvent(2,0,0,'')");
    for (const RecordedEvent& event : events) {
        // The recorded thread must be the one that pumped, not the worker that posted.
        EXPECT_EQ(event.thread, std::this_thread::get_id());
    }
}

TEST(NotificationTable, UpdateAudioPlayTimePassesTheControlsOwnRecords) {
    ControlFixture fixture;
    fixture.Notify(NOTIFY_UPDATE_PLAY_TIME);
    const std::vector<RecordedEvent> events = fixture.recorder->Take();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].args.size(), 2u);
    // Addresses are compared, not values: the host must receive pointers to the control's own
    // fields rather than to copies.
    EXPECT_EQ(events[0].args[0].byref, &fixture.control->playTimeStart);
    EXPECT_EQ(events[0].args[1].byref, &fixture.control->playTimeEnd);
    // Before anything played the start is the all-zero record, and so is the end.
    ASSERT_EQ(fixture.recorder->timesSeen.size(), 2u);
    EXPECT_EQ(fixture.recorder->timesSeen[0].wYear, 0);
    EXPECT_EQ(fixture.recorder->timesSeen[1].wYear, 0);
}

TEST(NotificationTable, OneWayStopClearsTheGateAndStopsThroughNotification103) {
    ControlFixture fixture;
    fixture.control->oneWayActive = TRUE;
    // Starts away from zero so that the reset checked below can be seen. Neither 118 nor 103 fires
    // an event, which leaves this state as the only evidence.
    fixture.control->oneWayMeter.lastTick = 1234;
    fixture.Notify(NOTIFY_ONE_WAY_STOP);  // the pump also runs the 103 that 118 posts
    EXPECT_FALSE(fixture.control->oneWayActive);
    EXPECT_EQ(fixture.control->oneWayMeter.lastTick, 0u);
}

TEST(NotificationTable, RecDisconnectStopsTalkbackForGood) {
    ControlFixture fixture;
    fixture.Notify(NOTIFY_REC_DISCONNECT);
    EXPECT_EQ(fixture.control->talkbackStopRequested, 1);
    // The flag left by the first notification silences this one, so the list below holds the first
    // event alone.
    fixture.Notify(NOTIFY_TALKBACK_CANNOT_CONNECT);
    EXPECT_EQ(fixture.EventNames(), std::vector<std::string>{"RecDisconnectFromServer()"});
}

}  // namespace
