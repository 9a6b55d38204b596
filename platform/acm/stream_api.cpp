// The stream operations: a record of live streams makes a stale or foreign handle fail
// with MMSYSERR_INVALHANDLE instead of touching freed memory. The record's lock is held
// only to look a handle up; the conversion itself runs outside it.

#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/acm/acm.h"
#include "platform/acm/codec_stream.h"

namespace {

constexpr DWORD kPreparedMark = 0x41434D50;  // dwReservedDriver[0] of a prepared header
// Bounds cbSize before WaveFormat::From copies that many bytes from behind the caller's structure.
constexpr size_t kMaxExtraBytes = 4096;

struct LiveStreams {
    std::mutex lock;
    std::unordered_set<AcmStream*> streams;  // guarded by lock
};

LiveStreams& Live() {
    static LiveStreams* live = new LiveStreams;  // never destroyed: closes may come at exit
    return *live;
}

// Compares the pointer by value and never dereferences it, so a closed handle can be tested. The
// answer is only as fresh as the lock, which is released on return: a stream must not be closed
// while another call is using it.
bool IsLive(HACMSTREAM stream) {
    LiveStreams& live = Live();
    std::lock_guard guard(live.lock);
    return live.streams.count(stream) != 0;
}

// Plain 16-bit PCM with the rate and channels of the coded side.
bool MatchingPcm(const WAVEFORMATEX& pcm, const WAVEFORMATEX& coded) {
    // The derived fields must agree too: 8000 Hz mono needs a block alignment of 2 and 16000 bytes
    // per second. Rate or channel conversion is therefore refused.
    return pcm.wFormatTag == WAVE_FORMAT_PCM && pcm.wBitsPerSample == 16 &&
           pcm.nChannels == coded.nChannels && pcm.nSamplesPerSec == coded.nSamplesPerSec &&
           pcm.nBlockAlign == 2 * pcm.nChannels &&
           pcm.nAvgBytesPerSec == pcm.nSamplesPerSec * pcm.nBlockAlign;
}

// The serial ties a header to the stream that prepared it; one carrying another stream's serial
// counts as unprepared.
bool PreparedFor(const ACMSTREAMHEADER& header, const AcmStream& stream) {
    return (header.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) != 0 &&
           header.dwReservedDriver[0] == kPreparedMark &&
           header.dwReservedDriver[1] == stream.serial;
}

}  // namespace

MMRESULT acmStreamOpen(HACMSTREAM* stream, HACMDRIVER driver, const WAVEFORMATEX* source,
                       const WAVEFORMATEX* destination, const WAVEFILTER* filter, DWORD_PTR,
                       DWORD_PTR, DWORD flags) {
    const bool query = (flags & ACM_STREAMOPENF_QUERY) != 0;
    // The non-realtime flag is accepted but changes nothing; callback flags are refused.
    if ((flags & ~(ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_NONREALTIME)) != 0) {
        return MMSYSERR_INVALFLAG;
    }
    if (driver != nullptr) {
        return MMSYSERR_INVALHANDLE;
    }
    if (source == nullptr || destination == nullptr || (stream == nullptr && !query) ||
        source->cbSize > kMaxExtraBytes || destination->cbSize > kMaxExtraBytes) {
        return MMSYSERR_INVALPARAM;
    }
    if (filter != nullptr) {
        return MMSYSERR_NOTSUPPORTED;
    }
    // Cleared before the format checks, so every later failure leaves the caller a null handle.
    if (stream != nullptr) {
        *stream = nullptr;
    }
    // The source decides the direction: PCM in means encode to the destination's tag, anything
    // else means decode to PCM.
    const bool encoding = source->wFormatTag == WAVE_FORMAT_PCM;
    const WaveFormat coded = WaveFormat::From(encoding ? destination : source);
    const WAVEFORMATEX& pcm = encoding ? *source : *destination;
    const AcmDriver* codec = FindEnabledDriver(coded.head.wFormatTag);
    if (codec == nullptr || !MatchingPcm(pcm, coded.head) ||
        !(encoding ? codec->CanEncode(coded) : codec->CanDecode(coded))) {
        return ACMERR_NOTPOSSIBLE;
    }
    // A query opens the codec as well, so it also reports formats that pass CanEncode or CanDecode
    // but fail to open; the unique_ptr then discards the stream.
    std::unique_ptr<AcmStream> opened;
    const MMRESULT result = AcmStream::Open(*codec, encoding, coded, &opened);
    if (result != MMSYSERR_NOERROR || query) {
        return result;
    }
    LiveStreams& live = Live();
    std::lock_guard guard(live.lock);
    // Inserted before release, so the unique_ptr still frees the stream if the insertion throws.
    live.streams.insert(opened.get());
    *stream = opened.release();
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamSize(HACMSTREAM stream, DWORD input, DWORD* output, DWORD flags) {
    if (!IsLive(stream)) {
        return MMSYSERR_INVALHANDLE;
    }
    if (output == nullptr) {
        return MMSYSERR_INVALPARAM;
    }
    return stream->Size(input, output, flags);
}

MMRESULT acmStreamPrepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, DWORD flags) {
    if (!IsLive(stream)) {
        return MMSYSERR_INVALHANDLE;
    }
    if (flags != 0) {
        return MMSYSERR_INVALFLAG;
    }
    if (header == nullptr || header->cbStruct < sizeof(ACMSTREAMHEADER) ||
        (header->pbSrc == nullptr && header->cbSrcLength > 0) ||
        (header->pbDst == nullptr && header->cbDstLength > 0)) {
        return MMSYSERR_INVALPARAM;
    }
    // Preparing again succeeds but keeps the first limits: a header prepared with 1000 source
    // bytes and then raised to 2000 is still refused by acmStreamConvert.
    if (PreparedFor(*header, *stream)) {
        return MMSYSERR_NOERROR;
    }
    header->dwReservedDriver[0] = kPreparedMark;
    header->dwReservedDriver[1] = stream->serial;
    // These lengths become the upper limits acmStreamConvert checks against.
    header->dwReservedDriver[2] = header->cbSrcLength;
    header->dwReservedDriver[3] = header->cbDstLength;
    header->fdwStatus =
        (header->fdwStatus & ~ACMSTREAMHEADER_STATUSF_DONE) | ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamConvert(HACMSTREAM stream, ACMSTREAMHEADER* header, DWORD flags) {
    if (!IsLive(stream)) {
        return MMSYSERR_INVALHANDLE;
    }
    constexpr DWORD kKnownFlags =
        ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END;
    if ((flags & ~kKnownFlags) != 0) {
        return MMSYSERR_INVALFLAG;
    }
    if (header == nullptr || header->cbStruct < sizeof(ACMSTREAMHEADER)) {
        return MMSYSERR_INVALPARAM;
    }
    if (!PreparedFor(*header, *stream)) {
        return ACMERR_UNPREPARED;
    }
    // The areas may shrink after preparation, never grow.
    if (header->cbSrcLength > header->dwReservedDriver[2] ||
        header->cbDstLength > header->dwReservedDriver[3]) {
        return MMSYSERR_INVALPARAM;
    }
    header->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
    // Reset so that a reused header does not carry over the counts of its previous conversion.
    header->cbSrcLengthUsed = 0;
    header->cbDstLengthUsed = 0;
    const MMRESULT result = stream->Convert(*header, flags);
    // Set whatever the result, so this bit means the call has finished, not that it succeeded.
    header->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
    return result;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, DWORD flags) {
    // A header has to be unprepared before its stream is closed; afterwards this returns
    // MMSYSERR_INVALHANDLE.
    if (!IsLive(stream)) {
        return MMSYSERR_INVALHANDLE;
    }
    if (flags != 0) {
        return MMSYSERR_INVALFLAG;
    }
    if (header == nullptr || header->cbStruct < sizeof(ACMSTREAMHEADER)) {
        return MMSYSERR_INVALPARAM;
    }
    if (!PreparedFor(*header, *stream)) {
        return ACMERR_UNPREPARED;
    }
    // With mark and serial cleared, setting the status bit again is not enough to pass
    // PreparedFor. The saved lengths may stay, as they are read only after that check.
    header->dwReservedDriver[0] = 0;
    header->dwReservedDriver[1] = 0;
    header->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamClose(HACMSTREAM stream, DWORD flags) {
    if (flags != 0) {
        return MMSYSERR_INVALFLAG;
    }
    {
        LiveStreams& live = Live();
        std::lock_guard guard(live.lock);
        // Test and removal are one step under the lock, so of two closes of the same handle only
        // one goes on to delete.
        if (live.streams.erase(stream) == 0) {
            return MMSYSERR_INVALHANDLE;
        }
    }
    // The handle has already left the record, so no new lookup can find it, and destruction does
    // not hold up other streams.
    delete stream;
    return MMSYSERR_NOERROR;
}
