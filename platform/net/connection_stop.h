#pragma once
// Ending a worker thread that may be blocked on a connection: the links' stop sequences
// call these on the host's thread.

#include <atomic>

#include "platform/net/winsock.h"
#include "platform/thread/event.h"
#include "platform/thread/worker_thread.h"

// Shuts the connection down in both directions, closes it and marks it invalid; errors
// (for a socket that is not open, among them) are ignored.
void CloseConnection(std::atomic<SOCKET>& connection);

// Waits without a time limit for *thread to end, then deletes it and clears *thread. While
// it waits, a connection that the thread opened in the meantime is closed as well and
// `wake` (if given) is set again, so a thread that had not yet reached its socket or its
// wait when it was told to end still ends.
void WaitForThreadEnd(CWinThread*& thread, std::atomic<SOCKET>& connection, CEvent* wake);
