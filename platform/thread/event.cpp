#include "platform/thread/event.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

struct EventWaiter {
    std::condition_variable wake;
};

namespace {

std::mutex& EventLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: events may outlive statics
    return *lock;
}

}  // namespace

CEvent::CEvent(BOOL manualReset, BOOL initiallySet)
    : manualReset(manualReset != FALSE), signalled(initiallySet != FALSE) {}

CEvent::~CEvent() = default;

BOOL CEvent::SetEvent() {
    std::lock_guard guard(EventLock());
    signalled = true;
    for (EventWaiter* waiter : waiters) {
        waiter->wake.notify_one();
    }
    return TRUE;
}

BOOL CEvent::ResetEvent() {
    std::lock_guard guard(EventLock());
    signalled = false;
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, CEvent* const* events, DWORD milliseconds) {
    if (events == nullptr || count == 0 ||
        std::any_of(events, events + count, [](CEvent* event) { return event == nullptr; })) {
        return WAIT_FAILED;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(milliseconds == INFINITE ? 0 : milliseconds);
    EventWaiter waiter;
    std::unique_lock guard(EventLock());
    bool registered = false;
    const auto unregister = [&] {
        if (!registered) {
            return;
        }
        for (DWORD i = 0; i < count; ++i) {
            auto& list = events[i]->waiters;
            list.erase(std::remove(list.begin(), list.end(), &waiter), list.end());
        }
    };
    for (;;) {
        for (DWORD i = 0; i < count; ++i) {
            if (events[i]->signalled) {
                if (!events[i]->manualReset) {
                    events[i]->signalled = false;
                }
                unregister();
                return WAIT_OBJECT_0 + i;
            }
        }
        if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline) {
            unregister();
            return WAIT_TIMEOUT;
        }
        if (!registered) {
            for (DWORD i = 0; i < count; ++i) {
                events[i]->waiters.push_back(&waiter);
            }
            registered = true;
        }
        if (milliseconds == INFINITE) {
            waiter.wake.wait(guard);
        } else {
            waiter.wake.wait_until(guard, deadline);
        }
    }
}

DWORD WaitForSingleObject(CEvent* event, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &event, milliseconds);
}
