// The data-rate meters: bytes counted since the previous reading per whole second elapsed.

#include "control/tarvo_ctrl.h"

float CTarvoCtrl::ReadMeter(BOOL gate, LONG& bytes, DWORD& lastTick) {
    const DWORD now = tickSource();
    if (!gate) {
        lastTick = 0;
        if (meterLock.Lock(0)) {
            bytes = 0;
            meterLock.Unlock();
        }
        return 0.0f;
    }
    // The host's thread never waits for the counter: a busy lock reads as no bytes.
    LONG counted = 0;
    if (meterLock.Lock(0)) {
        counted = bytes;
        meterLock.Unlock();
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
    if (meterLock.Lock(0)) {
        bytes = 0;
        meterLock.Unlock();
    }
    lastTick = now;
    return rate;
}

float CTarvoCtrl::GetOneWayDataRate() {
    return ReadMeter(oneWayActive, oneWayBytes, oneWayLastTick);
}

float CTarvoCtrl::GetTwoWayDataRate() {
    return ReadMeter(talkbackLink.running.load(), twoWayBytes, twoWayLastTick);
}

float CTarvoCtrl::ResetDataRate() {
    return 0.0f;
}

void CTarvoCtrl::ResetOneWayMeter() {
    oneWayLastTick = 0;
    if (meterLock.Lock(0)) {
        oneWayBytes = 0;
        meterLock.Unlock();
    }
}

void CTarvoCtrl::ResetTwoWayMeter() {
    twoWayLastTick = 0;
    if (meterLock.Lock(0)) {
        twoWayBytes = 0;
        meterLock.Unlock();
    }
}

void CTarvoCtrl::CountTwoWayBytes(DWORD bytes) {
    CSingleLock guard(meterLock);
    // Wraps as a 32-bit counter would when no reading empties it for a long time.
    twoWayBytes = static_cast<LONG>(static_cast<DWORD>(twoWayBytes) + bytes);
}
