#include "platform/thread/mutex.h"

#include <chrono>

BOOL CMutex::Lock(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        mutex.lock();
        return TRUE;
    }
    if (milliseconds == 0) {
        return mutex.try_lock() ? TRUE : FALSE;
    }
    return mutex.try_lock_for(std::chrono::milliseconds(milliseconds)) ? TRUE : FALSE;
}

BOOL CMutex::Unlock() {
    mutex.unlock();
    return TRUE;
}
