#pragma once
// Audio blocks whose every sample shows which block it came from, for the tests of saving
// played audio: block i is 1000 samples of 1000 * (i + 1), queued as MS ADPCM that decodes
// to exactly that.

#include <cstdint>

#include "tests/platform/avifile/test_files.h"

namespace known_blocks {

using avi_test::Bytes;

inline constexpr int kBlockSize = 2000;
inline constexpr int kSamplesPerBlock = kBlockSize / 2;
inline constexpr int kAdpcmBlockBytes = 256;

inline int16_t ValueOfBlock(int i) {
    return static_cast<int16_t>(1000 * (i + 1));
}

// Two MS ADPCM blocks (predictor 0, no change from sample to sample) that decode to one
// 2000-byte block of `value`.
inline Bytes OneBlockFrame(int16_t value) {
    Bytes frame(2 * kAdpcmBlockBytes, 0);
    for (int b = 0; b < 2; ++b) {
        uint8_t* block = frame.data() + b * kAdpcmBlockBytes;
        const uint16_t word = static_cast<uint16_t>(value);
        block[1] = 16;  // delta
        block[3] = block[5] = static_cast<uint8_t>(word & 0xFF);
        block[4] = block[6] = static_cast<uint8_t>(word >> 8);
    }
    return frame;
}

// The side file's bytes for blocks first..last-1: little-endian 16-bit samples.
inline Bytes BlockBytes(int first, int last) {
    Bytes bytes;
    for (int i = first; i < last; ++i) {
        const uint16_t word = static_cast<uint16_t>(ValueOfBlock(i));
        for (int s = 0; s < kSamplesPerBlock; ++s) {
            bytes.push_back(static_cast<uint8_t>(word & 0xFF));
            bytes.push_back(static_cast<uint8_t>(word >> 8));
        }
    }
    return bytes;
}

}  // namespace known_blocks
