#include "interrupt_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> received{0};
int signalPipe[2] = {-1, -1};

void OnSignal(int number) {
    received = number;
    const int saved = errno;
    [[maybe_unused]] ssize_t written = write(signalPipe[1], "", 1);
    errno = saved;
}

}  // namespace

void WatchInterrupts() {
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

int InterruptFd() {
    return signalPipe[0];
}

int InterruptStatus() {
    return 128 + received;
}
