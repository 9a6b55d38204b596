#pragma once
// A recursive mutex whose lock can be bounded in milliseconds: Lock(0) tries without
// waiting, Lock(INFINITE) waits as long as it takes. The owning thread may lock it again;
// each Lock that succeeded needs one Unlock on the same thread.
//
// Any thread may call it. `state` guards the owner and the depth; a waiter sleeps on `freed`.
// Built over a plain mutex and a condition variable (not a timed mutex, whose clocked lock
// the thread sanitizer does not see), so that every lock is visible to the race detector.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/thread/event.h"

class CMutex {
  public:
    CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    // TRUE when the calling thread now owns the mutex.
    BOOL Lock(DWORD milliseconds = INFINITE);
    BOOL Unlock();

  private:
    std::mutex state;
    std::condition_variable freed;
    std::thread::id owner;  // empty while nobody owns it
    unsigned depth = 0;     // Locks of the owner not yet unlocked
};

// Holds a CMutex for one scope, taken without a time limit.
class CSingleLock {
  public:
    explicit CSingleLock(CMutex& mutex) : mutex(mutex) { mutex.Lock(); }
    ~CSingleLock() { mutex.Unlock(); }
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;

  private:
    CMutex& mutex;
};
