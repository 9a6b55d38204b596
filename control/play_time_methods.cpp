// Where primaryEngine's playback stands: the playing time and the buffered audio.

#include <cstring>

#include "control/tarvo_ctrl.h"
#include "control/time_offset.h"

namespace {

// The playing-time pair ends 23 ms (230,000 units of 100 ns) after its start.
constexpr uint64_t kPlayingTimeSpan = 230'000;

}  // namespace

void CTarvoCtrl::GetAudioPlayingTime(SYSTEMTIME* tmStartTime, SYSTEMTIME* tmEndTime) {
    SYSTEMTIME start{};
    primaryEngine.GetCurrentTime(&start);
    const SYSTEMTIME end = AddTimeUnits(start, kPlayingTimeSpan);
    if (tmStartTime != nullptr) {
        *tmStartTime = start;
    }
    if (tmEndTime != nullptr) {
        *tmEndTime = end;
    }
}

void CTarvoCtrl::GetAudioInfo(BYTE* lpData, DWORD* dwSize, SYSTEMTIME* stStart, SYSTEMTIME* stEnd) {
    if (!saveEnabled) {
        if (dwSize != nullptr) {
            *dwSize = 0;
        }
        GetAudioPlayingTime(stStart, stEnd);
        return;
    }
    HGLOBAL data = nullptr;
    DWORD size = 0;
    SYSTEMTIME first{};
    SYSTEMTIME last{};
    primaryEngine.GetBufferedAudio(&data, &size, &first, &last);
    if (dwSize != nullptr) {
        *dwSize = data != nullptr ? size : 0;
    }
    if (data != nullptr) {
        if (lpData != nullptr && size > 0) {
            std::memcpy(lpData, data, size);
        }
        GlobalFree(data);
    }
    if (stStart != nullptr) {
        *stStart = first;
    }
    if (stEnd != nullptr) {
        *stEnd = last;
    }
}

void CTarvoCtrl::ReleaseData(SHORT* /*lpData*/) {
    // The control hands no global block to its host: GetAudioInfo copies the buffered audio
    // out and frees its block itself. So no address the host can give is one the control
    // may free; freeing it could release memory another part of the process still uses.
}
