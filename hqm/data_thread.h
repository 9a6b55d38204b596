#pragma once
// The HQM data thread: opens the data connection, logs in with the greeting's link fields,
// prepares the link's engine and feeds it silence and compressed audio from the server's
// HQMAudioFrames, starting playback once ten blocks are queued. It reports kLinkFailed (the
// opening failed), kDeviceFailed (the engine's device did not open), kPlaybackStarted and
// kEndOfData.
//
// Threads: started by the HQM command thread (AfxBeginThread, suspended, normal priority)
// with the HQMLink* as its parameter; it ends when a receive fails (the disconnect sequence
// closes dataSocket to wake it) or when the link's running flag is found clear. It holds the
// engine's playerLock only around StartPlayback (at most 10 ms to take it) and around the
// start of StopPlayback on an end of data, never across the stop's wait.

#include "platform/thread/worker_thread.h"
#include "platform/win_types.h"

// The data connection's constants (blocks are the engine's 2000-byte blocks).
inline constexpr int kHQMEngineBlockSize = 2000;
inline constexpr int kHQMQueueLimit = 34;
inline constexpr int kHQMStartThreshold = 10;
inline constexpr int kHQMSilenceBytes = 4000;
inline constexpr DWORD kHQMStartLockMilliseconds = 10;

// AFX_THREADPROC; `parameter` is the HQMLink*. Returns 0.
UINT HQMDataThread(void* parameter);
