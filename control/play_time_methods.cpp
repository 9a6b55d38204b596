// Where primaryEngine's playback stands: the playing time and the buffered audio.

#include <cstring>

#include "control/tarvo_ctrl.h"
#include "control/time_offset.h"

namespace {

// The playing-time pair ends 23 ms (230,000 units of 100 ns) after its start.
constexpr uint64_t kPlayingTimeSpan = 230'000;

}  // namespace

void CTarvoCtrl::GetAudioPlayingTime(SYSTEMTIME* tmStartTime, SYSTEMTIME* tmEndTime) {
    // Before any block played the start is all zero, which is no time: the end is all zero
    // then as well.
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
    HGLOBAL data = nullptr;
    DWORD size = 0;
    SYSTEMTIME first{};
    SYSTEMTIME last{};
    if (saveEnabled) {
        primaryEngine.GetBufferedAudio(&data, &size, &first, &last);
    }
    if (data == nullptr) {
        // Saving off, or nothing buffered: no bytes, and the playing-time pair.
        if (dwSize != nullptr) {
            *dwSize = 0;
        }
        GetAudioPlayingTime(stStart, stEnd);
        return;
    }
    if (dwSize != nullptr) {
        *dwSize = size;
    }
    if (lpData != nullptr && size > 0) {
        std::memcpy(lpData, data, size);
    }
    GlobalFree(data);
    if (stStart != nullptr) {
        *stStart = first;
    }
    if (stEnd != nullptr) {
        *stEnd = last;
    }
}

void CTarvoCtrl::ReleaseData(SHORT* /*lpData*/) {
    // The control frees only blocks it handed to its host, and it hands out none:
    // GetAudioInfo copies the buffered audio into the caller's area and frees its own block.
    // Any address a host passes is therefore ignored; freeing it could release a block that
    // another part of the process still uses.
}
