#pragma once
// The HQM command thread: opens the command connection to the control's hqmAddress and
// hqmPort, reads the greeting, logs in, starts the data thread, and then serves the
// control's three signals (stop, play, sync: in that order when more than one is set)
// until it is stopped or a request fails.
//
// Threads: HQMConnect starts it suspended at normal priority with the CTarvoCtrl* as its
// parameter; the disconnect sequence wakes it (closing commandSocket, setting stopSignal),
// waits for it without a time limit and deletes it. It reports only by posting
// notifications 119 to 122, storing beforehand what their events read (greeting,
// recordingCount). It takes commandLock only to copy the request fields and to store the
// recording list and count, never across a socket call.

#include "platform/win_types.h"

// AFX_THREADPROC; `parameter` is the CTarvoCtrl*. Returns 0.
UINT HQMCommandThread(void* parameter);
