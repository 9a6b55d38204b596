// Where an engine's playback stands: the playing time of primaryEngine and of hqmEngine
// (remote playback), and primaryEngine's buffered audio.

#include <cstring>

#include "control/tarvo_ctrl.h"
#include "control/time_offset.h"

namespace {

// The playing-time pair ends 23 ms (230,000 units of 100 ns) after its start.
constexpr uint64_t kPlayingTimeSpan = 230'000;

// The time stamp of the block the engine took last for output and that time plus 23 ms.
void ReadPlayingTime(CAudioPlayer& engine, SYSTEMTIME* startOut, SYSTEMTIME* endOut) {
    // Before any block played the start is all zero, which is no time: the end is all zero
    // then as well.
    SYSTEMTIME start{};
    engine.GetCurrentTime(&start);
    const SYSTEMTIME end = AddTimeUnits(start, kPlayingTimeSpan);
    if (startOut != nullptr) {
        *startOut = start;
    }
    if (endOut != nullptr) {
        *endOut = end;
    }
}

}  // namespace

void CTarvoCtrl::GetAudioPlayingTime(SYSTEMTIME* tmStartTime, SYSTEMTIME* tmEndTime) {
    ReadPlayingTime(primaryEngine, tmStartTime, tmEndTime);
}

void CTarvoCtrl::GetHQMAudioPlayingTime(SYSTEMTIME* tmStartTime, SYSTEMTIME* tmEndTime) {
    ReadPlayingTime(hqmEngine, tmStartTime, tmEndTime);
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
