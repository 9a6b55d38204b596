#include "platform/net/connection_stop.h"

namespace {

// How often the wait for a thread looks again for a connection to close, in ms.
constexpr DWORD kRecheckMilliseconds = 50;

}  // namespace

void CloseConnection(std::atomic<SOCKET>& connection) {
    const SOCKET open = connection.exchange(INVALID_SOCKET);
    if (open == INVALID_SOCKET) {
        return;
    }
    shutdown(open, SD_BOTH);
    closesocket(open);
}

void WaitForThreadEnd(CWinThread*& thread, std::atomic<SOCKET>& connection, CEvent* wake) {
    if (thread == nullptr) {
        return;
    }
    while (thread->Wait(kRecheckMilliseconds) == WAIT_TIMEOUT) {
        CloseConnection(connection);
        if (wake != nullptr) {
            wake->SetEvent();
        }
    }
    delete thread;
    thread = nullptr;
}
