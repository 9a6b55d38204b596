/*
 * Turns SIGINT and SIGTERM into a stored number and a byte in a pipe. The number tells the tool's
 * loop to stop, and the pipe wakes a wait that is already under way.
 */
#include "interrupt_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/window/window.h"

namespace {

std::atomic<int> received{0};
int signalPipe[2] = {-1, -1};

void OnSignal(int number) {
    received = number;
    // The handler can interrupt code that is about to read errno, so write must not leave its own
    // value there.
    const int saved = errno;
    [[maybe_unused]] ssize_t written = write(signalPipe[1], "", 1);
    errno = saved;
}

}  // namespace

void WatchInterrupts() {
    // An existing pipe is kept. O_NONBLOCK keeps the handler from hanging on a full pipe.
    if (signalPipe[0] < 0 && pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        signalPipe[0] = signalPipe[1] = -1;  // the loops still read the flag when they wake
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int InterruptSignal() {
    return received;
}

void AwaitEventsUntil(std::chrono::steady_clock::time_point due) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of spinning with a zero timeout; a time
    // already past gives 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    PumpNextMessages(static_cast<DWORD>(std::max<int64_t>(left.count(), 0)), signalPipe[0]);
}

int InterruptStatus() {
    return 128 + received;
}
