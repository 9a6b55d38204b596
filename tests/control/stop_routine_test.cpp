#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <memory>

#include "control/notifications.h"
#include "control_fixture.h"
#include "loopback_listener.h"
#include "platform/window/window.h"

namespace {

bool QueueHasMessages() {
    pollfd descriptor{.fd = GetMessageQueueFd(), .events = POLLIN, .revents = 0};
    return poll(&descriptor, 1, 0) == 1;
}

TEST(StopRoutine, AudioStopAnswersAtOnceAndStopsWhenNotified) {
    ControlFixture fixture;
    CTarvoCtrl& c = *fixture.control;
    c.oneWayMeter.lastTick = 55;
    EXPECT_TRUE(c.AudioStop());
    EXPECT_EQ(c.stopRequested, 1);
    EXPECT_EQ(c.oneWayMeter.lastTick, 55u);  // nothing stopped yet
    EXPECT_TRUE(QueueHasMessages());
    EXPECT_TRUE(c.AudioStop());
    PumpWaitingMessages();
    EXPECT_EQ(c.oneWayMeter.lastTick, 0u);
    EXPECT_FALSE(QueueHasMessages());
    // Later failures of the link are no longer reported.
    fixture.Notify(NOTIFY_CANNOT_CONNECT);
    fixture.Notify(NOTIFY_TOO_MANY_USERS);
    fixture.Notify(NOTIFY_PLAY_DISCONNECT);
    EXPECT_TRUE(fixture.EventNames().empty());
}

TEST(StopRoutine, WindowDestructionRunsStopAllOnceAndEndsTheWriter) {
    ControlFixture fixture;
    CTarvoCtrl& c = *fixture.control;
    EXPECT_TRUE(c.WriteToAudioFile(""));
    ASSERT_NE(c.writerThread, nullptr);
    EXPECT_TRUE(DestroyWindow(c.GetSafeHwnd()));
    EXPECT_TRUE(c.teardownDone);
    EXPECT_EQ(c.writerThread, nullptr);
    EXPECT_TRUE(c.writeFinished.load());
    const std::vector<RecordedEvent> events = fixture.recorder->Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Describe(events[0]), "FinishWritingAudioFile(FALSE)");
    EXPECT_NE(events[0].thread, std::this_thread::get_id());  // the writer thread fires it
    // Notifications posted now are lost harmlessly.
    EXPECT_FALSE(c.PostNotification(NOTIFY_HQM_FAILED));
}

TEST(StopRoutine, WriterReportsAFinishedMergeAndACutShortWait) {
    ControlFixture fixture;
    CTarvoCtrl& c = *fixture.control;
    c.WriteToAudioFile("first.avi");
    c.WriteToAudioFile("second.avi");  // the first writer's wait is cut short
    ASSERT_TRUE(fixture.recorder->WaitFor(1));
    c.primaryEngine.mergeDoneEvent.SetEvent();  // as the merge does when it has finished
    ASSERT_TRUE(fixture.recorder->WaitFor(2));
    std::vector<std::string> names = fixture.EventNames();
    EXPECT_EQ(names, (std::vector<std::string>{"FinishWritingAudioFile(FALSE)",
                                               "FinishWritingAudioFile(TRUE)"}));
    EXPECT_TRUE(c.writeFinished.load());
    DestroyWindow(c.GetSafeHwnd());  // the ended writer is deleted; nothing more fires
    EXPECT_TRUE(fixture.EventNames().empty());
}

TEST(StopRoutine, StopAllWithNothingRunningReturnsAtOnce) {
    ControlFixture fixture;
    CTarvoCtrl& c = *fixture.control;
    c.StopAll();
    c.StopAll();
    EXPECT_EQ(c.talkbackLink.socket.load(), INVALID_SOCKET);
    EXPECT_FALSE(c.talkbackLink.running.load());
    EXPECT_FALSE(c.hqmLink.running.load());
    EXPECT_EQ(c.stopRequested, 0);  // StopAll leaves the event flags alone
    EXPECT_EQ(c.talkbackStopRequested, 0);
    EXPECT_TRUE(fixture.EventNames().empty());
}

struct BlockedThread {
    std::atomic<SOCKET>* connection;
    uint16_t port;
    DWORD delayMs;  // how long it waits before it opens its connection
    std::atomic<bool> received{false};
};

// A worker that opens its connection (late, if asked) and blocks in a receive, as the HQM
// and talk-back threads do; it only ends when its connection is closed.
UINT ReceiveUntilClosed(void* parameter) {
    auto* work = static_cast<BlockedThread*>(parameter);
    CEvent never(TRUE, FALSE);
    WaitForSingleObject(&never, work->delayMs);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    *work->connection = s;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(work->port);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return 0;
    }
    char byte = 0;
    while (recv(s, &byte, 1, 0) > 0) {
        work->received = true;
    }
    return 1;
}

CWinThread* StartThread(BlockedThread* work) {
    CWinThread* thread =
        AfxBeginThread(ReceiveUntilClosed, work, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    thread->ResumeThread();
    return thread;
}

TEST(StopRoutine, DisconnectsEndThreadsBlockedOnTheirConnections) {
    ControlFixture fixture;
    CTarvoCtrl& c = *fixture.control;
    LoopbackListener listener;
    // The data thread opens its connection only after the disconnect has begun.
    BlockedThread command{&c.hqmLink.commandSocket, listener.Port(), 0};
    BlockedThread data{&c.hqmLink.dataSocket, listener.Port(), 200};
    BlockedThread talkback{&c.talkbackLink.socket, listener.Port(), 0};
    c.hqmLink.commandThread = StartThread(&command);
    c.hqmLink.dataThread = StartThread(&data);
    c.talkbackLink.thread = StartThread(&talkback);
    const int early[2] = {listener.Accept(), listener.Accept()};

    c.StopAll();
    EXPECT_EQ(c.hqmLink.commandThread, nullptr);
    EXPECT_EQ(c.hqmLink.dataThread, nullptr);
    EXPECT_EQ(c.talkbackLink.thread, nullptr);
    EXPECT_EQ(c.hqmLink.commandSocket.load(), INVALID_SOCKET);
    EXPECT_EQ(c.hqmLink.dataSocket.load(), INVALID_SOCKET);
    EXPECT_EQ(c.talkbackLink.socket.load(), INVALID_SOCKET);
    EXPECT_FALSE(command.received || data.received || talkback.received);
    const int late = listener.Accept();  // the data thread did connect before it was closed
    for (int peer : {early[0], early[1], late}) {
        CloseDescriptor(peer);
    }
}

TEST(StopRoutine, DestructorStopsWorkStartedAfterTheWindowWent) {
    auto fixture = std::make_unique<ControlFixture>();
    CTarvoCtrl& c = *fixture->control;
    DestroyWindow(c.GetSafeHwnd());
    LoopbackListener listener;
    BlockedThread talkback{&c.talkbackLink.socket, listener.Port(), 0};
    c.talkbackLink.thread = StartThread(&talkback);
    const int peer = listener.Accept();
    fixture.reset();                      // destroying the control must end the thread
    EXPECT_EQ(ReadExactly(peer, 1), "");  // and close its connection
    CloseDescriptor(peer);
}

TEST(StopRoutine, ASocketLayerThatCannotStartLeavesAWorkingControl) {
    ControlFixture started;  // holds the layer started for the rest of the process
    WSASetStartupFailure(WSAENETDOWN);
    auto* broken = new CTarvoCtrl;
    WSASetStartupFailure(0);
    EXPECT_FALSE(broken->socketLayerStarted);
    EXPECT_NE(broken->hqmLink.stopSignal, nullptr);
    EXPECT_EQ(broken->serverVersion.load(), 6100);
    EXPECT_EQ(broken->HQMConnect("127.0.0.1", "u", "p", 1), 0);
    EXPECT_TRUE(broken->DisconnectToAudioSrv());
    broken->AudioRecStop();
    EXPECT_EQ(broken->HQMDisconnect(), 0);
    broken->Release();  // must not release the layer that it never started
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    closesocket(s);
}

}  // namespace
