/*
 * Tracks ownership as a thread id plus a depth; `state` is held only while these are examined or
 * changed, not for as long as the mutex is owned.
 */
#include "platform/thread/mutex.h"

#include <chrono>

BOOL CMutex::Lock(DWORD milliseconds) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> held(state);
    if (owner == self) {
        ++depth;
        return TRUE;
    }
    // A default-constructed id equals that of no running thread.
    const auto isFree = [this] { return owner == std::thread::id(); };
    if (milliseconds == INFINITE) {
        freed.wait(held, isFree);
    } else if (!freed.wait_for(held, std::chrono::milliseconds(milliseconds), isFree)) {
        return FALSE;
    }
    owner = self;
    depth = 1;
    return TRUE;
}

BOOL CMutex::Unlock() {
    std::lock_guard<std::mutex> held(state);
    if (owner != std::this_thread::get_id() || depth == 0) {
        return FALSE;
    }
    if (--depth == 0) {
        owner = std::thread::id();
        freed.notify_one();
    }
    return TRUE;
}
