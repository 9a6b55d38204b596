#include "interrupt_watch.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<int> received{0};

void OnSignal(int number) {
    received = number;
}

}  // namespace

void WatchInterrupts() {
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

int InterruptStatus() {
    return 128 + received;
}
