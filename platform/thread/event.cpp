/*
 * Blocks threads on in-process events and, optionally, on pollable descriptors, with a single
 * global mutex guarding the state and waiter list of all events. A wait keeps an EventWaiter on
 * its own stack, links it into the list of each event it watches, sleeps, and rescans the events
 * from index 0 after a wake-up. The wake-up itself carries no result: SetEvent marks the event and
 * nudges the linked waiters, and the first of them to retake the lock consumes an auto-reset
 * event.
 */
#include "platform/thread/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

// A waiting thread: woken by its condition variable, or, while it also waits for
// descriptors, by its wake descriptor.
struct EventWaiter {
    std::condition_variable wake;
    // Stays -1 for a wait on events alone, which is how Wake chooses the channel. The descriptor
    // belongs to the waiting thread, not to this record.
    int wakeFd = -1;
};

namespace {

std::mutex& EventLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: events may outlive statics
    return *lock;
}

// The calling thread's wake descriptor, made at its first wait with descriptors.
int ThreadWakeFd() {
    struct WakeFd {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ~WakeFd() {
            if (fd >= 0) {
                close(fd);
            }
        }
    };
    thread_local WakeFd own;
    return own.fd;
}

// Call with EventLock() held: the waiter lives on another thread's stack and can only unlink
// itself and return under that lock.
void Wake(EventWaiter* waiter) {
    if (waiter->wakeFd < 0) {
        waiter->wake.notify_one();
        return;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(waiter->wakeFd, &one, sizeof one);
}

// Waits for `descriptors` and the waiter's wake descriptor until `deadline` (none: no
// limit), without the event lock. Returns the index of the first readable descriptor, else
// -1 (woken, timed out or interrupted: the caller looks again).
int PollDescriptors(const int* descriptors, DWORD count, int wakeFd, bool limited,
                    std::chrono::steady_clock::time_point deadline) {
    std::vector<pollfd> watched;
    for (DWORD j = 0; j < count; ++j) {
        watched.push_back({.fd = descriptors[j], .events = POLLIN, .revents = 0});
    }
    watched.push_back({.fd = wakeFd, .events = POLLIN, .revents = 0});
    int timeout = -1;
    if (limited) {
        // Rounded up so that 0.4 ms left polls for 1 ms instead of spinning on zero timeouts. A
        // deadline already past is clamped to 0, because poll takes a negative timeout as no
        // limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    if (poll(watched.data(), watched.size(), timeout) <= 0) {
        return -1;
    }
    // Resets the wake counter; left set, it would end the next poll at once. The descriptor is
    // non-blocking, so this returns immediately when no wake was written.
    uint64_t wakes = 0;
    [[maybe_unused]] ssize_t taken = read(wakeFd, &wakes, sizeof wakes);
    for (DWORD j = 0; j < count; ++j) {
        // poll reports hang-up, error and invalid descriptors without being asked. They count as
        // readable, so the caller gets the index instead of the wait looping on them.
        if ((watched[j].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return static_cast<int>(j);
        }
    }
    return -1;
}

}  // namespace

CEvent::CEvent(BOOL manualReset, BOOL initiallySet)
    : manualReset(manualReset != FALSE), signalled(initiallySet != FALSE) {}

CEvent::~CEvent() = default;

BOOL CEvent::SetEvent() {
    std::lock_guard guard(EventLock());
    signalled = true;
    // Waiters stay linked, since each one unlinks itself when its wait ends. With two threads
    // waiting on an auto-reset event both wake, one clears it and the other goes back to sleep.
    for (EventWaiter* waiter : waiters) {
        Wake(waiter);
    }
    return TRUE;
}

BOOL CEvent::ResetEvent() {
    std::lock_guard guard(EventLock());
    signalled = false;
    return TRUE;
}

DWORD WaitForMultipleObjectsOrDescriptors(DWORD count, CEvent* const* events,
                                          const int* descriptors, DWORD descriptorCount,
                                          DWORD milliseconds) {
    if (events == nullptr || count == 0 ||
        std::any_of(events, events + count, [](CEvent* event) { return event == nullptr; }) ||
        (descriptorCount > 0 && descriptors == nullptr)) {
        return WAIT_FAILED;
    }
    const bool limited = milliseconds != INFINITE;
    // Fixed once, so wake-ups that release nothing do not lengthen the wait. For INFINITE the
    // value is a placeholder that `limited` keeps from being used.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? milliseconds : 0);
    EventWaiter waiter;
    if (descriptorCount > 0) {
        waiter.wakeFd = ThreadWakeFd();
        if (waiter.wakeFd < 0) {
            return WAIT_FAILED;
        }
    }
    std::unique_lock guard(EventLock());
    bool registered = false;
    // Has to run before each return after registration, as the lists hold a pointer into this
    // stack frame. It removes every copy, which covers an event passed twice in the array.
    const auto unregister = [&] {
        if (!registered) {
            return;
        }
        for (DWORD i = 0; i < count; ++i) {
            auto& list = events[i]->waiters;
            list.erase(std::remove(list.begin(), list.end(), &waiter), list.end());
        }
    };
    int readable = -1;
    bool polled = false;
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
        // Looked at after the events, so one set during the poll wins. With count 2 and descriptor
        // 1 readable the result is 0 + 2 + 1 = 3.
        if (readable >= 0) {
            unregister();
            return WAIT_OBJECT_0 + count + static_cast<DWORD>(readable);
        }
        // Descriptors are looked at once even when no time is left.
        if (limited && std::chrono::steady_clock::now() >= deadline &&
            (descriptorCount == 0 || polled)) {
            unregister();
            return WAIT_TIMEOUT;
        }
        if (!registered) {
            for (DWORD i = 0; i < count; ++i) {
                events[i]->waiters.push_back(&waiter);
            }
            registered = true;
        }
        if (descriptorCount > 0) {
            // Registered under the lock, so a SetEvent from here on wakes the poll.
            guard.unlock();
            readable =
                PollDescriptors(descriptors, descriptorCount, waiter.wakeFd, limited, deadline);
            polled = true;
            guard.lock();
        } else if (limited) {
            // No predicate is needed: timeout, wake-up and spurious return all lead back to the
            // scan, so an event set right at the deadline is still reported.
            waiter.wake.wait_until(guard, deadline);
        } else {
            waiter.wake.wait(guard);
        }
    }
}

DWORD WaitForMultipleObjects(DWORD count, CEvent* const* events, DWORD milliseconds) {
    return WaitForMultipleObjectsOrDescriptors(count, events, nullptr, 0, milliseconds);
}

DWORD WaitForSingleObject(CEvent* event, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &event, milliseconds);
}
