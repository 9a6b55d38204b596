#pragma once
// A recursive mutex whose lock can be bounded in milliseconds: Lock(0) tries without
// waiting, Lock(INFINITE) waits as long as it takes. The owning thread may lock it again;
// each Lock that succeeded needs one Unlock on the same thread.

#include <mutex>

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
    std::recursive_timed_mutex mutex;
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
