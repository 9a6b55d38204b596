#include "talkback/audio_encoder.h"

#include <algorithm>
#include <cstring>

#include "common/compression_type.h"
#include "common/global_memory.h"
#include "platform/acm/acm.h"
#include "platform/ui/presenter.h"

namespace {

// Ends the enumeration (FALSE) at the first format that the code's rule accepts.
BOOL PassOverUnacceptable(HACMDRIVERID, ACMFORMATDETAILS* details, DWORD_PTR instance, DWORD) {
    const CompressionType* type = reinterpret_cast<const CompressionType*>(instance);
    return type != nullptr && AcceptsFormat(*type, *details->pwfx) ? FALSE : TRUE;
}

// One conversion stream for one block; closed whatever happens.
class BlockStream {
  public:
    ~BlockStream() {
        if (stream != nullptr) {
            acmStreamClose(stream, 0);
        }
    }
    HACMSTREAM stream = nullptr;
};

}  // namespace

CAudioEncoder::CAudioEncoder() {
    DWORD size = 0;
    acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &size);
    const size_t bytes = std::max<size_t>(size, sizeof(WAVEFORMATEX));
    destFormat = static_cast<WAVEFORMATEX*>(GlobalAlloc(GMEM_ZEROINIT, bytes));
    destFormatSize = destFormat != nullptr ? static_cast<DWORD>(bytes) : 0;
}

CAudioEncoder::~CAudioEncoder() {
    ReleaseGlobalBuffer(destFormat);
}

BOOL CAudioEncoder::SelectFormat(int code) {
    DWORD size = 0;
    if (acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &size) != MMSYSERR_NOERROR) {
        return FALSE;
    }
    const CompressionType* type = FindCompressionType(code);
    if (type == nullptr) {
        return TRUE;
    }
    if (destFormat == nullptr) {
        return FALSE;
    }
    destFormat->wFormatTag = type->formatTag;
    ACMFORMATDETAILS details{};
    details.cbStruct = sizeof(ACMFORMATDETAILS);
    details.dwFormatTag = type->formatTag;
    details.pwfx = destFormat;
    // Never more than was allocated, should a driver with larger formats appear later.
    details.cbwfx = std::min(size, destFormatSize);
    if (acmFormatEnum(nullptr, &details, PassOverUnacceptable, reinterpret_cast<DWORD_PTR>(type),
                      ACM_FORMATENUMF_WFORMATTAG) == MMSYSERR_NOERROR) {
        return TRUE;
    }
    if (code == 3 || code == 4) {
        MessageBox(" Destination Format assign Fail", "Error", MB_OK);
    }
    return FALSE;
}

BOOL CAudioEncoder::SetSourceFormat(WAVEFORMATEX format) {
    sourceFormat = format;
    return TRUE;
}

BOOL CAudioEncoder::Encode(const BYTE* pcm, DWORD byteCount, BYTE** output, DWORD* outputLength) {
    if (byteCount == 0 || destFormat == nullptr || pcm == nullptr || output == nullptr ||
        outputLength == nullptr || byteCount > kWorkAreaSize) {
        return FALSE;
    }
    BlockStream block;
    if (acmStreamOpen(&block.stream, nullptr, &sourceFormat, destFormat, nullptr, 0, 0, 0) !=
        MMSYSERR_NOERROR) {
        block.stream = nullptr;
        return FALSE;
    }
    DWORD needed = 0;
    if (acmStreamSize(block.stream, byteCount, &needed, ACM_STREAMSIZEF_SOURCE) !=
            MMSYSERR_NOERROR ||
        needed > kWorkAreaSize) {
        return FALSE;
    }
    std::memcpy(inputArea, pcm, byteCount);
    ACMSTREAMHEADER header{};
    header.cbStruct = sizeof(ACMSTREAMHEADER);
    header.pbSrc = inputArea;
    header.cbSrcLength = byteCount;
    header.pbDst = outputArea;
    header.cbDstLength = needed;
    if (acmStreamPrepareHeader(block.stream, &header, 0) != MMSYSERR_NOERROR) {
        return FALSE;
    }
    // END: the stream closes after this block, so the codec must hand out all it holds
    // (a last partial block padded with silence, the samples it looks ahead by) instead of
    // losing them with the stream.
    BYTE* encoded = nullptr;
    if (acmStreamConvert(block.stream, &header, ACM_STREAMCONVERTF_END) == MMSYSERR_NOERROR) {
        encoded = static_cast<BYTE*>(GlobalAlloc(GMEM_ZEROINIT, header.cbDstLengthUsed));
    }
    if (encoded != nullptr) {
        std::memcpy(encoded, outputArea, header.cbDstLengthUsed);
    }
    const MMRESULT unprepared = acmStreamUnprepareHeader(block.stream, &header, 0);
    const MMRESULT closed = acmStreamClose(block.stream, 0);
    block.stream = nullptr;
    // A buffer is handed out only with TRUE, so that a failed encoding never leaks one.
    if (encoded == nullptr || unprepared != MMSYSERR_NOERROR || closed != MMSYSERR_NOERROR) {
        ReleaseGlobalBuffer(encoded);
        return FALSE;
    }
    *output = encoded;
    *outputLength = header.cbDstLengthUsed;
    return TRUE;
}
