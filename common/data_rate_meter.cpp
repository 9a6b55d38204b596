#include "common/data_rate_meter.h"

void CDataRateMeter::Count(DWORD count) {
    CSingleLock guard(lock);
    bytes = static_cast<LONG>(static_cast<DWORD>(bytes) + count);
}

float CDataRateMeter::Read(BOOL gate) {
    const DWORD now = tickSource();
    if (!gate) {
        lastTick = 0;
        TryEmpty();
        return 0.0f;
    }
    // The host's thread never waits for the counter: a busy lock reads as no bytes.
    LONG counted = 0;
    if (lock.Lock(0)) {
        counted = bytes;
        lock.Unlock();
    }
    if (lastTick == 0 || counted == 0) {
        lastTick = now;
        return 0.0f;
    }
    const LONG seconds = static_cast<LONG>(now - lastTick) / 1000;
    if (seconds == 0) {
        // Less than a whole second: the interval stays open and keeps its bytes.
        return 0.0f;
    }
    const float rate = static_cast<float>(static_cast<double>(counted) / seconds);
    TryEmpty();
    lastTick = now;
    return rate;
}

void CDataRateMeter::Reset() {
    lastTick = 0;
    TryEmpty();
}

void CDataRateMeter::TryEmpty() {
    if (lock.Lock(0)) {
        bytes = 0;
        lock.Unlock();
    }
}
