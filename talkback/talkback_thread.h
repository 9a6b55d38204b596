#pragma once
// The talk-back thread: prepares the control's capture engine, connects to the server's
// audio port (talkbackServerAddress, talkbackServerPort), speaks the opening exchange of the
// variant that serverVersion picks, starts capturing and sends every encoded chunk with its
// time stamp until talkbackRunning is cleared or a send fails. Each failure posts its
// notification (113, 115, 116 or 117), then 114; the run never retries.
//
// Threads: started by the handler of window message 106 (AfxBeginThread, suspended, normal
// priority) with the CTarvoCtrl* as its parameter. The host's thread ends it by clearing
// talkbackRunning, setting the capture engine's blockDoneEvent and closing talkbackSocket,
// which fails a connect, send or receive in progress. While talkbackSuperseded is set (a new
// run replaces this one) the thread posts nothing. It holds meterLock only to add a chunk's
// bytes to twoWayBytes, never across a socket call.

#include "platform/win_types.h"

// How long the streaming loop waits for a captured block before it looks at the run flag
// again, in ms.
inline constexpr DWORD kTalkbackBlockWaitMilliseconds = 2000;

// The backlog rule: with more than kTalkbackBacklogLimit chunks waiting at a wake-up, the
// oldest are dropped until kTalkbackBacklogKeep remain; then at most one chunk is sent.
inline constexpr int kTalkbackBacklogLimit = 10;
inline constexpr int kTalkbackBacklogKeep = 5;

// AFX_THREADPROC; `parameter` is the CTarvoCtrl*. Returns 0.
UINT TalkbackThread(void* parameter);
