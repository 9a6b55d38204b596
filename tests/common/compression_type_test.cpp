/*
 * Checks the lookup from a compression code to its type and the test of whether a wave format
 * suits that type. Both tests walk tables, so a new code needs a row in each: one for its format
 * tag, others for formats it takes and refuses.
 */
#include "common/compression_type.h"

#include <gtest/gtest.h>

namespace {

// Fields not passed in, such as the block alignment, stay 0, so an accepted row also shows that
// they are not needed.
WAVEFORMATEX Format(WORD tag, WORD channels, DWORD rate, DWORD averageBytes) {
    WAVEFORMATEX format{};
    format.wFormatTag = tag;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.nAvgBytesPerSec = averageBytes;
    return format;
}

TEST(CompressionType, CodesNameTheirFormatTags) {
    const struct {
        int code;
        WORD tag;
    } table[] = {{1, 0x0002}, {2, 0x0055}, {3, 0x0161}, {4, 0x0031}, {5, 0x0042}};
    for (const auto& entry : table) {
        const CompressionType* type = FindCompressionType(entry.code);
        ASSERT_NE(type, nullptr) << entry.code;
        EXPECT_EQ(type->formatTag, entry.tag) << entry.code;
    }
    // The neighbours of the valid range 1 to 5, and a negative code.
    for (int unknown : {0, 6, -1}) {
        EXPECT_EQ(FindCompressionType(unknown), nullptr) << unknown;
    }
}

// Most refused rows differ from an accepted one in a single respect, to show which property
// decides. For codes 2 and 3 that is the byte rate: 1000 passes, 2000 or 3000 does not.
TEST(CompressionType, AcceptanceRules) {
    const struct {
        int code;
        WAVEFORMATEX format;
        bool accepted;
    } table[] = {
        {1, Format(0x0002, 1, 8000, 4096), true},
        {1, Format(0x0002, 2, 8000, 8192), false},   // stereo
        {1, Format(0x0002, 1, 11025, 5644), false},  // another rate
        {1, Format(0x0055, 1, 8000, 1000), false},   // another tag
        {2, Format(0x0055, 1, 8000, 1000), true},
        {2, Format(0x0055, 1, 8000, 2000), false},
        {3, Format(0x0161, 1, 8000, 1000), true},
        {3, Format(0x0161, 1, 8000, 3000), false},
        {4, Format(0x0031, 1, 8000, 1625), true},
        {4, Format(0x0031, 1, 44100, 8957), true},  // any format of the tag
        {5, Format(0x0042, 1, 8000, 800), true},
    };
    for (const auto& entry : table) {
        // The lookup result is used without a null check, so each row needs a known code.
        EXPECT_EQ(AcceptsFormat(*FindCompressionType(entry.code), entry.format), entry.accepted)
            << "code " << entry.code << " rate " << entry.format.nSamplesPerSec;
    }
}

}  // namespace
