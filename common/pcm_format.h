#pragma once
// Every PCM stream of the system, captured or played: 1 channel, 8000 samples/s, 16 bits.

#include "platform/win_types.h"

inline constexpr WAVEFORMATEX kPcmFormat = {
    .wFormatTag = WAVE_FORMAT_PCM,
    .nChannels = 1,
    .nSamplesPerSec = 8000,
    .nAvgBytesPerSec = 16000,
    .nBlockAlign = 2,
    .wBitsPerSample = 16,
    .cbSize = 0,
};
