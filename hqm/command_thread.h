#pragma once
// The HQM command thread: opens the command connection to the link's address and port,
// reads the greeting, logs in, starts the data thread, and then serves the link's three
// signals (stop, play, sync: in that order when more than one is set) until it is stopped
// or a request fails.
//
// Threads: HQMLink::Connect starts it suspended at normal priority with the HQMLink* as its
// parameter; HQMLink::Disconnect wakes it (closing commandSocket, setting stopSignal), waits
// for it without a time limit and deletes it. It reports kLinkFailed, kTooManyUsers,
// kNoRecordings and kRecordingList, storing beforehand what their events read (the
// greeting, recordingCount). It takes commandLock only to copy the request fields and to
// store the greeting and the recording list and count, never across a socket call.

#include "platform/win_types.h"

// AFX_THREADPROC; `parameter` is the HQMLink*. Returns 0.
UINT HQMCommandThread(void* parameter);
