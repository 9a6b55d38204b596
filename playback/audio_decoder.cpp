#include "playback/audio_decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/compression_type.h"
#include "common/global_memory.h"

namespace {

// Ends the enumeration (FALSE) at the first format that the code's rule accepts.
BOOL PassOverUnacceptable(HACMDRIVERID, ACMFORMATDETAILS* details, DWORD_PTR instance, DWORD) {
    const CompressionType* type = reinterpret_cast<const CompressionType*>(instance);
    return type != nullptr && AcceptsFormat(*type, *details->pwfx) ? FALSE : TRUE;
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
        output == nullptr || outputLength == nullptr || length > kWorkAreaSize) {
        return FALSE;
    }
    DWORD needed = 0;
    if (acmStreamSize(stream, length, &needed, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR ||
        2 * static_cast<uint64_t>(needed) > kWorkAreaSize) {
        return FALSE;
    }
    std::memcpy(sourceArea, data, length);
    header = {};
    header.cbStruct = sizeof(ACMSTREAMHEADER);
    header.pbSrc = sourceArea;
    header.cbSrcLength = length;
    header.dwSrcUser = length;
    header.pbDst = destArea;
    header.cbDstLength = 2 * needed;  // twice the stream's estimate
    header.dwDstUser = 2 * needed;
    if (acmStreamPrepareHeader(stream, &header, 0) != MMSYSERR_NOERROR) {
        return FALSE;
    }
    BYTE* pcm = nullptr;
    if (acmStreamConvert(stream, &header, ACM_STREAMCONVERTF_END) == MMSYSERR_NOERROR) {
        pcm = static_cast<BYTE*>(GlobalAlloc(GMEM_ZEROINIT, header.cbDstLengthUsed));
    }
    if (pcm != nullptr) {
        std::memcpy(pcm, destArea, header.cbDstLengthUsed);
    }
    // A buffer is handed out only with TRUE, so that a caller that drops failed frames
    // never loses one.
    if (acmStreamUnprepareHeader(stream, &header, 0) != MMSYSERR_NOERROR || pcm == nullptr) {
        ReleaseGlobalBuffer(pcm);
        return FALSE;
    }
    *output = pcm;
    *outputLength = header.cbDstLengthUsed;
    return TRUE;
}

BOOL CAudioDecoder::Close() {
    if (streamOpen) {
        acmStreamClose(stream, 0);
        stream = nullptr;
        streamOpen = FALSE;
    }
    return TRUE;
}
