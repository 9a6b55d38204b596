#pragma once
// TalkbackLink: the talk-back link of one control. It owns the link's state (the talk-back
// thread and socket, the run flags, the server's address, the compression type code in
// force, the last greeting and TalkbackInfo) and drives the capture engine it was given.
// Its thread reports each outcome through the report callable and counts the bytes it sent
// through the count callable; it never sees the control.
//
// Threads: the owner's (host's) thread calls Start, Stop and RequestStop; Start and Stop
// wait for a previous run's thread. The talk-back thread (talkback/talkback_thread) reads
// and writes the fields named for it below; both callables run on it. The owner reads
// userCount, compressType and blockSize only after the report that follows their store.
// The flags and the socket that the thread polls are atomic.

#include <atomic>
#include <functional>
#include <string>

#include "platform/net/winsock.h"
#include "platform/thread/worker_thread.h"
#include "talkback/audio_capture.h"
#include "talkback/talkback_messages.h"

// Every outcome the link reports; the control maps each to its notification. A run that
// fails reports its failure, then kStopped; a run stopped by the owner reports nothing.
enum class TalkbackReport {
    kDeviceFailed,   // the capture device could not be prepared
    kStopped,        // the run has ended (after any failure it reports first)
    kCannotConnect,  // no connection, or the opening exchange failed (an old server too)
    kSendFailed,     // a chunk could not be sent
    kTooManyUsers,   // the server refused the run (user count: userCount)
};

using TalkbackReportFn = std::function<void(TalkbackReport)>;
// Adds the body bytes of one chunk sent to the owner's two-way meter.
using TalkbackCountFn = std::function<void(DWORD bytes)>;

class TalkbackLink {
  public:
    // `serverVersion` is the owner's setting, read when a run starts: it picks the variant.
    TalkbackLink(CAudioCapture& capture, const std::atomic<LONG>& serverVersion,
                 TalkbackReportFn report, TalkbackCountFn countSent);
    ~TalkbackLink();
    TalkbackLink(const TalkbackLink&) = delete;
    TalkbackLink& operator=(const TalkbackLink&) = delete;

    // Ends a previous run first, in silence, with its connection closed (so that it can
    // neither stay blocked in a connect, send or receive, nor leave its connection open),
    // then starts a run against `address`:`port`.
    void Start(const std::string& address, const std::string& port);
    // Closes the connection first (which ends a thread blocked in a connect, send or
    // receive), clears the run flag, wakes the thread and waits for it.
    void Stop();
    // Clears the run flag only: the thread ends at its next look (the owner's stop routine
    // then stops capture, which wakes it, and calls Stop).
    void RequestStop() { running = FALSE; }
    // Whether the thread slot is taken or the socket open.
    BOOL WorkRemains() const;

    // ---- For the link's own thread. ----
    void Report(TalkbackReport outcome) const { report(outcome); }
    void CountSent(DWORD bytes) const { countSent(bytes); }
    CAudioCapture& capture;
    const std::atomic<LONG>& serverVersion;

    // Start's arguments, written before the thread starts.
    std::string serverAddress;
    std::string serverPort;

    std::atomic<SOCKET> socket{INVALID_SOCKET};
    CWinThread* thread = nullptr;
    std::atomic<BOOL> running{FALSE};
    // Set while Start ends the previous run: that run then reports nothing.
    std::atomic<BOOL> superseded{FALSE};
    // Written by the thread before the report that the owner reads them after.
    LONG userCount = 0;
    LONG compressType = 1;  // the code in force; the next run announces it
    LONG blockSize = 0;
    BYTE greeting[kTalkbackGreetingSize] = {};
    BYTE info[kTalkbackInfoSize] = {};

  private:
    TalkbackReportFn report;
    TalkbackCountFn countSent;
};
