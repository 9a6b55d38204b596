/*
 * Selects a destination format through the Windows Audio Compression Manager (ACM) and converts
 * PCM regions to it over one stream that opens on demand. Setting either format closes the stream,
 * so the next EncodeRegion opens one with the new pair; both have to be set before the first
 * region. EncodeRegion appends its PCM to what waits in inputArea, converts into outputArea,
 * copies the result to a block for the caller and keeps the unconsumed bytes.
 */
#include "talkback/audio_encoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/compression_type.h"
#include "common/global_memory.h"
#include "platform/ui/presenter.h"

namespace {

// Ends the enumeration (FALSE) at the first format that the code's rule accepts.
BOOL PassOverUnacceptable(HACMDRIVERID, ACMFORMATDETAILS* details, DWORD_PTR instance, DWORD) {
    // Stopping here leaves the accepted format in details->pwfx, which is the encoder's
    // destFormat.
    const CompressionType* type = reinterpret_cast<const CompressionType*>(instance);
    return type != nullptr && AcceptsFormat(*type, *details->pwfx) ? FALSE : TRUE;
}

}  // namespace

CAudioEncoder::CAudioEncoder() {
    DWORD size = 0;
    acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &size);
    // size stays 0 if the query fails; the block then still holds a plain WAVEFORMATEX.
    const size_t bytes = std::max<size_t>(size, sizeof(WAVEFORMATEX));
    destFormat = static_cast<WAVEFORMATEX*>(GlobalAlloc(GMEM_ZEROINIT, bytes));
    destFormatSize = destFormat != nullptr ? static_cast<DWORD>(bytes) : 0;
}

CAudioEncoder::~CAudioEncoder() {
    CloseStream();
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
    // Reached for a known code alone, so an unknown one leaves the running stream untouched. The
    // stream closes before destFormat, the format it was opened with, is overwritten.
    Restart();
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
    Restart();
    sourceFormat = format;
    return TRUE;
}

void CAudioEncoder::Restart() {
    CloseStream();
    waitingBytes = 0;
}

BOOL CAudioEncoder::CanOpenStream() const {
    return destFormat != nullptr &&
                   acmStreamOpen(nullptr, nullptr, &sourceFormat, destFormat, nullptr, 0, 0,
                                 ACM_STREAMOPENF_QUERY) == MMSYSERR_NOERROR
               ? TRUE
               : FALSE;
}

bool CAudioEncoder::OpenStream() {
    if (acmStreamOpen(&stream, nullptr, &sourceFormat, destFormat, nullptr, 0, 0, 0) !=
        MMSYSERR_NOERROR) {
        stream = nullptr;
        return false;
    }
    return true;
}

void CAudioEncoder::CloseStream() {
    if (stream != nullptr) {
        acmStreamClose(stream, 0);
        // Null marks the stream closed: a second close does nothing, and EncodeRegion opens a new
        // one.
        stream = nullptr;
    }
}

BOOL CAudioEncoder::Encode(const BYTE* pcm, DWORD byteCount, BYTE** output, DWORD* outputLength) {
    return EncodeRegion(pcm, byteCount, nullptr, 0, output, outputLength);
}

BOOL CAudioEncoder::EncodeRegion(const BYTE* part1, DWORD bytes1, const BYTE* part2, DWORD bytes2,
                                 BYTE** output, DWORD* outputLength) {
    // Summed in 64 bits: 4294967295 + 2 would wrap to 1 in a DWORD and pass the limit below.
    const uint64_t regionBytes = static_cast<uint64_t>(bytes1) + bytes2;
    if (regionBytes == 0 || destFormat == nullptr || output == nullptr || outputLength == nullptr ||
        (part1 == nullptr && bytes1 > 0) || (part2 == nullptr && bytes2 > 0) ||
        waitingBytes + regionBytes > kWorkAreaSize) {
        return FALSE;
    }
    if (stream == nullptr && !OpenStream()) {
        return FALSE;
    }
    // Fits a DWORD, as the test above caps it at 40000.
    const DWORD total = waitingBytes + bytes1 + bytes2;
    DWORD needed = 0;
    if (acmStreamSize(stream, total, &needed, ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR ||
        needed > kWorkAreaSize) {
        return FALSE;  // nothing was converted: the stream and what waits stay
    }
    // The region goes behind the waiting PCM, so the codec sees one continuous run. waitingBytes
    // keeps counting the old remainder until the outcome of the conversion is known.
    if (bytes1 > 0) {
        std::memcpy(inputArea + waitingBytes, part1, bytes1);
    }
    if (bytes2 > 0) {
        std::memcpy(inputArea + waitingBytes + bytes1, part2, bytes2);
    }
    ACMSTREAMHEADER header{};
    header.cbStruct = sizeof(ACMSTREAMHEADER);
    header.pbSrc = inputArea;
    header.cbSrcLength = total;
    header.pbDst = outputArea;
    header.cbDstLength = needed;
    // No END: the codec consumes whole units only and keeps its state for the next region;
    // a flush would pad the last unit and, for MP3, end the stream in every chunk.
    bool converted = false;
    if (acmStreamPrepareHeader(stream, &header, 0) == MMSYSERR_NOERROR) {
        converted = acmStreamConvert(stream, &header, 0) == MMSYSERR_NOERROR &&
                    header.cbSrcLengthUsed <= total;
        // The call stands before && so that the header is unprepared even after a failed
        // conversion, while the failure still carries through.
        converted = acmStreamUnprepareHeader(stream, &header, 0) == MMSYSERR_NOERROR && converted;
    }
    BYTE* encoded = nullptr;
    if (converted && header.cbDstLengthUsed > 0) {
        // Copied out because the next region overwrites outputArea.
        encoded = static_cast<BYTE*>(GlobalAlloc(GMEM_ZEROINIT, header.cbDstLengthUsed));
        if (encoded != nullptr) {
            std::memcpy(encoded, outputArea, header.cbDstLengthUsed);
        }
    }
    if (!converted || (header.cbDstLengthUsed > 0 && encoded == nullptr)) {
        Restart();  // the codec state is unknown now: the next region starts a new stream
        return FALSE;
    }
    // With 500-sample blocks, 1920 bytes of which 1000 are used leave 920; the next 1920 make
    // 2840, of which 2000 are used, leaving 840. memmove is needed because a remainder longer than
    // the used part overlaps its destination.
    waitingBytes = total - header.cbSrcLengthUsed;
    std::memmove(inputArea, inputArea + header.cbSrcLengthUsed, waitingBytes);
    *output = encoded;
    *outputLength = header.cbDstLengthUsed;
    return TRUE;
}
