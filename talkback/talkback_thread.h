#pragma once
// The talk-back thread: prepares the link's capture engine, connects to the server's audio
// port (serverAddress, serverPort), speaks the opening exchange of the variant that the
// server version setting picks, starts capturing and sends every encoded chunk with its
// time stamp, each message in one send, until the run flag is cleared or a send fails. Each
// failure is reported (kDeviceFailed, kCannotConnect, kSendFailed or kTooManyUsers), then
// kStopped; the run never retries.
//
// Threads: started by TalkbackLink::Start (AfxBeginThread, suspended, normal priority) with
// the TalkbackLink* as its parameter. The owner's thread ends it by clearing the run flag,
// setting the capture engine's blockDoneEvent and closing the link's socket, which fails a
// connect, send or receive in progress. While the link's superseded flag is set (a new run
// replaces this one) the thread reports nothing. The count callable that it calls after
// each chunk sent may take the owner's meter lock; no lock is held across a socket call.

#include "platform/win_types.h"

// How long the streaming loop waits for a captured block before it looks at the run flag
// again, in ms.
inline constexpr DWORD kTalkbackBlockWaitMilliseconds = 2000;

// The backlog rule: with more than kTalkbackBacklogLimit chunks waiting at a wake-up, the
// oldest are dropped until kTalkbackBacklogKeep remain; then at most one chunk is sent.
inline constexpr int kTalkbackBacklogLimit = 10;
inline constexpr int kTalkbackBacklogKeep = 5;

// AFX_THREADPROC; `parameter` is the TalkbackLink*. Returns 0.
UINT TalkbackThread(void* parameter);
