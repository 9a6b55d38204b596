#include "playback/audio_decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/compression_type.h"
#include "common/global_memory.h"
#include "platform/debug/debug_output.h"

namespace {

// Ends the enumeration (FALSE) at the first format that the code's rule accepts.
BOOL PassOverUnacceptable(HACMDRIVERID, ACMFORMATDETAILS* details, DWORD_PTR instance, DWORD) {
    const CompressionType* type = reinterpret_cast<const CompressionType*>(instance);
    return type != nullptr && AcceptsFormat(*type, *details->pwfx) ? FALSE : TRUE;
}

// The decoder's only report of a frame it drops; the queue above it learns only FALSE.
void RefuseFrame(DWORD length, const char* reason) {
    OutputDebugStringF("Audio decoder: a frame of %u bytes is dropped: %s\n",
                       static_cast<unsigned>(length), reason);
}

}  // namespace

CAudioDecoder::CAudioDecoder() {
    DWORD size = 0;
    acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &size);
    sourceFormat = static_cast<WAVEFORMATEX*>(
        GlobalAlloc(GMEM_ZEROINIT, std::max<size_t>(size, sizeof(WAVEFORMATEX))));
    sourceFormatSize = sourceFormat != nullptr ? std::max<DWORD>(size, sizeof(WAVEFORMATEX)) : 0;
}

CAudioDecoder::~CAudioDecoder() {
    ReleaseGlobalBuffer(sourceFormat);
}

BOOL CAudioDecoder::SelectSource(int code) {
    DWORD size = 0;
    if (acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &size) != MMSYSERR_NOERROR ||
        sourceFormat == nullptr) {
        return FALSE;
    }
    ACMFORMATDETAILS details{};
    details.cbStruct = sizeof(ACMFORMATDETAILS);
    details.pwfx = sourceFormat;
    // Never more than was allocated, should a driver with larger formats appear later.
    details.cbwfx = std::min(size, sourceFormatSize);
    const CompressionType* type = FindCompressionType(code);
    if (type != nullptr) {
        sourceFormat->wFormatTag = type->formatTag;
        details.dwFormatTag = type->formatTag;
    }
    if (acmFormatEnum(nullptr, &details, PassOverUnacceptable, reinterpret_cast<DWORD_PTR>(type),
                      ACM_FORMATENUMF_WFORMATTAG) != MMSYSERR_NOERROR) {
        return FALSE;
    }
    Close();
    return OpenStream();
}

BOOL CAudioDecoder::SetDestFormat(const WAVEFORMATEX* format) {
    if (sourceFormat == nullptr || format == nullptr) {
        return FALSE;
    }
    std::memcpy(&destFormat, format, sizeof(WAVEFORMATEX));
    Close();
    return OpenStream();
}

BOOL CAudioDecoder::OpenStream() {
    stream = nullptr;
    if (acmStreamOpen(&stream, nullptr, sourceFormat, &destFormat, nullptr, 0, 0, 0) !=
        MMSYSERR_NOERROR) {
        stream = nullptr;
        return FALSE;
    }
    streamOpen = TRUE;
    return TRUE;
}

BOOL CAudioDecoder::Decode(const BYTE* data, DWORD length, BYTE** output, DWORD* outputLength) {
    if (length == 0 || sourceFormat == nullptr || !streamOpen || data == nullptr ||
        output == nullptr || outputLength == nullptr) {
        return FALSE;
    }
    if (length > kWorkAreaSize) {
        RefuseFrame(length, "it is longer than the 40000-byte work area");
        return FALSE;
    }
    DWORD needed = 0;
    if (acmStreamSize(stream, length, &needed, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR) {
        RefuseFrame(length, "the stream cannot size its output");
        return FALSE;
    }
    std::memcpy(sourceArea, data, length);
    // A frame gets twice the stream's estimate of room (damaged data can decode to more
    // than the estimate), in passes of at most the destination area.
    const uint64_t room = 2 * static_cast<uint64_t>(needed);
    const DWORD passLength = static_cast<DWORD>(std::min<uint64_t>(room, kWorkAreaSize));
    header = {};
    header.cbStruct = sizeof(ACMSTREAMHEADER);
    header.pbSrc = sourceArea;
    header.cbSrcLength = length;
    header.dwSrcUser = length;
    header.pbDst = destArea;
    header.cbDstLength = passLength;
    header.dwDstUser = passLength;
    if (acmStreamPrepareHeader(stream, &header, 0) != MMSYSERR_NOERROR) {
        RefuseFrame(length, "the stream refused its header");
        return FALSE;
    }
    const BOOL converted = ConvertInPasses(length, room);
    BYTE* pcm = nullptr;
    if (converted) {
        pcm = static_cast<BYTE*>(GlobalAlloc(GMEM_ZEROINIT, framePcm.size()));
    }
    if (pcm != nullptr && !framePcm.empty()) {
        std::memcpy(pcm, framePcm.data(), framePcm.size());
    }
    // A buffer is handed out only with TRUE, so that a caller that drops failed frames
    // never loses one.
    const bool released = acmStreamUnprepareHeader(stream, &header, 0) == MMSYSERR_NOERROR;
    if (!released || pcm == nullptr) {
        ReleaseGlobalBuffer(pcm);
        RefuseFrame(length, !converted       ? "the stream failed to convert it"
                            : pcm == nullptr ? "no memory for its PCM"
                                             : "the stream kept its header");
        return FALSE;
    }
    *output = pcm;
    *outputLength = static_cast<DWORD>(framePcm.size());
    return TRUE;
}

// Every pass converts the rest of the frame, moved to the front of the source area (the
// prepared header keeps its areas; only the lengths shrink), as the last part of the frame
// (END). A pass that fills the destination may leave PCM in the stream, which the next pass
// gives first; the frame is done when its bytes are used and a pass ends short of full, or
// when its room is used up (what the stream still holds then comes with the next frame).
BOOL CAudioDecoder::ConvertInPasses(DWORD length, uint64_t room) {
    framePcm.clear();
    const DWORD passLength = header.cbDstLength;
    DWORD rest = length;
    for (;;) {
        header.cbSrcLength = rest;
        header.cbDstLength = static_cast<DWORD>(std::min<uint64_t>(room, passLength));
        if (acmStreamConvert(stream, &header, ACM_STREAMCONVERTF_END) != MMSYSERR_NOERROR) {
            return FALSE;
        }
        const DWORD produced = std::min(header.cbDstLengthUsed, header.cbDstLength);
        framePcm.insert(framePcm.end(), destArea, destArea + produced);
        room -= produced;
        const DWORD used = std::min(header.cbSrcLengthUsed, rest);
        rest -= used;
        std::memmove(sourceArea, sourceArea + used, rest);
        const bool full = produced == header.cbDstLength;
        const bool progressed = used > 0 || produced > 0;
        if (!progressed || (!full && rest == 0) || room == 0) {
            return TRUE;
        }
    }
}

BOOL CAudioDecoder::Close() {
    if (streamOpen) {
        acmStreamClose(stream, 0);
        stream = nullptr;
        streamOpen = FALSE;
    }
    return TRUE;
}
