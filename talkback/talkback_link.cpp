/*
 * Starts, replaces and ends the talk-back thread's run. Ending one takes a cleared run flag, a
 * signalled capture event and a closed socket, since the thread may be blocked in either the event
 * wait or a socket call.
 */
#include "talkback/talkback_link.h"

#include "platform/net/connection_stop.h"
#include "talkback/talkback_thread.h"

TalkbackLink::TalkbackLink(CAudioCapture& capture, const std::atomic<LONG>& serverVersion,
                           TalkbackReportFn report, TalkbackCountFn countSent)
    : capture(capture),
      serverVersion(serverVersion),
      report(std::move(report)),
      countSent(std::move(countSent)) {}

TalkbackLink::~TalkbackLink() {
    Stop();
}

void TalkbackLink::Start(const std::string& address, const std::string& port) {
    if (thread != nullptr) {
        // Set before the close: the failure that causes in the old thread must find it set when
        // the run reports.
        superseded = TRUE;
        running = FALSE;
        capture.blockDoneEvent.SetEvent();
        CloseConnection(socket);
        WaitForThreadEnd(thread, socket, &capture.blockDoneEvent);
        superseded = FALSE;
    }
    serverAddress = address;
    serverPort = port;
    running = TRUE;
    // Created suspended so that `thread` is stored before the new thread runs.
    thread = AfxBeginThread(TalkbackThread, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    thread->ResumeThread();
}

void TalkbackLink::Stop() {
    CloseConnection(socket);
    running = FALSE;
    capture.blockDoneEvent.SetEvent();
    WaitForThreadEnd(thread, socket, &capture.blockDoneEvent);
}

BOOL TalkbackLink::WorkRemains() const {
    return thread != nullptr || socket.load() != INVALID_SOCKET;
}
