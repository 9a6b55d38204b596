#pragma once
// What a talk-back peer that keeps no state between chunks hears of one chunk: the chunk
// decoded through the codec manager with a decoder of its own, opened for it and closed
// after it.

#include <cstdint>
#include <vector>

#include "common/pcm_format.h"
#include "platform/acm/acm.h"

namespace talkback_test {

// The 16-bit samples that `chunk` decodes to in `format`; empty when it does not decode.
inline std::vector<int16_t> DecodeChunkAlone(const WAVEFORMATEX* format,
                                             const std::vector<uint8_t>& chunk) {
    HACMSTREAM stream = nullptr;
    if (chunk.empty() || acmStreamOpen(&stream, nullptr, format, &kPcmFormat, nullptr, 0, 0, 0) !=
                             MMSYSERR_NOERROR) {
        return {};
    }
    DWORD room = 0;
    std::vector<uint8_t> input = chunk, output;
    ACMSTREAMHEADER header{};
    if (acmStreamSize(stream, static_cast<DWORD>(chunk.size()), &room, ACM_STREAMSIZEF_SOURCE) ==
        MMSYSERR_NOERROR) {
        output.resize(room);
        header.cbStruct = sizeof header;
        header.pbSrc = input.data();
        header.cbSrcLength = static_cast<DWORD>(input.size());
        header.pbDst = output.data();
        header.cbDstLength = room;
        if (acmStreamPrepareHeader(stream, &header, 0) == MMSYSERR_NOERROR) {
            if (acmStreamConvert(stream, &header, ACM_STREAMCONVERTF_END) != MMSYSERR_NOERROR) {
                header.cbDstLengthUsed = 0;
            }
            acmStreamUnprepareHeader(stream, &header, 0);
        }
    }
    acmStreamClose(stream, 0);
    std::vector<int16_t> samples(header.cbDstLengthUsed / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(output[2 * i] | output[2 * i + 1] << 8);
    }
    return samples;
}

}  // namespace talkback_test
