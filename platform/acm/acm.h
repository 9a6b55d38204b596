#pragma once
// The codec manager: per format tag one driver that offers a fixed list of formats, and
// conversion streams between 16-bit PCM and one of those formats, in either direction,
// over libavcodec. The declarations are this layer's own; the values of flags and results
// follow the operations' usual meanings.
//
// Threads: enumeration and the metrics are safe on any thread. One stream is used by one
// thread at a time; different streams may be used at once on different threads.

#include <cstdint>

#include "platform/win_types.h"

using DWORD_PTR = uintptr_t;
using MMRESULT = UINT;

struct AcmStream;
class AcmDriver;
struct AcmDriverHandle;
struct WAVEFILTER;
using HACMSTREAM = AcmStream*;
using HACMDRIVERID = const AcmDriver*;
using HACMDRIVER = AcmDriverHandle*;  // only nullptr ("any driver") is accepted
using HACMOBJ = void*;

inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT ACMERR_NOTPOSSIBLE = 512;
inline constexpr MMRESULT ACMERR_BUSY = 513;
inline constexpr MMRESULT ACMERR_UNPREPARED = 514;

// acmMetrics: a DWORD, the largest format description (WAVEFORMATEX plus extra bytes) of
// any enabled driver.
inline constexpr UINT ACM_METRIC_MAX_SIZE_FORMAT = 50;

inline constexpr DWORD ACMDRIVERDETAILS_SUPPORTF_CODEC = 0x00000001;
inline constexpr DWORD ACMFORMATDETAILS_FORMAT_CHARS = 128;
inline constexpr DWORD ACM_FORMATENUMF_WFORMATTAG = 0x00010000;

// acmDriverPriority: a disabled driver offers no formats and opens no streams.
inline constexpr DWORD ACM_DRIVERPRIORITYF_ENABLE = 0x00000001;
inline constexpr DWORD ACM_DRIVERPRIORITYF_DISABLE = 0x00000002;

inline constexpr DWORD ACM_STREAMOPENF_QUERY = 0x00000001;
inline constexpr DWORD ACM_STREAMOPENF_NONREALTIME = 0x00000004;
inline constexpr DWORD ACM_STREAMSIZEF_SOURCE = 0x00000000;
inline constexpr DWORD ACM_STREAMSIZEF_DESTINATION = 0x00000001;
inline constexpr DWORD ACM_STREAMCONVERTF_BLOCKALIGN = 0x00000004;
inline constexpr DWORD ACM_STREAMCONVERTF_START = 0x00000010;
inline constexpr DWORD ACM_STREAMCONVERTF_END = 0x00000020;

inline constexpr DWORD ACMSTREAMHEADER_STATUSF_DONE = 0x00010000;
inline constexpr DWORD ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000;

struct ACMFORMATDETAILS {
    DWORD cbStruct;  // sizeof(ACMFORMATDETAILS)
    DWORD dwFormatIndex;
    DWORD dwFormatTag;
    DWORD fdwSupport;
    WAVEFORMATEX* pwfx;  // receives each format offered
    DWORD cbwfx;         // bytes at pwfx
    char szFormat[ACMFORMATDETAILS_FORMAT_CHARS];
};

// One conversion: the caller's source and destination areas and what was used of them.
struct ACMSTREAMHEADER {
    DWORD cbStruct;  // sizeof(ACMSTREAMHEADER)
    DWORD fdwStatus;
    DWORD_PTR dwUser;
    BYTE* pbSrc;
    DWORD cbSrcLength;
    DWORD cbSrcLengthUsed;
    DWORD_PTR dwSrcUser;
    BYTE* pbDst;
    DWORD cbDstLength;
    DWORD cbDstLengthUsed;
    DWORD_PTR dwDstUser;
    DWORD dwReservedDriver[10];  // the manager's record of the preparation
};

// Called once per format offered; FALSE ends the enumeration.
using ACMFORMATENUMCB = BOOL (*)(HACMDRIVERID driverId, ACMFORMATDETAILS* details,
                                 DWORD_PTR instance, DWORD support);

MMRESULT acmMetrics(HACMOBJ object, UINT metric, void* value);

// With ACM_FORMATENUMF_WFORMATTAG, only formats of details->dwFormatTag, which must equal
// details->pwfx->wFormatTag; with 0, the formats of every enabled driver. Each format is
// copied to details->pwfx (details->cbwfx must hold the largest of them) before the
// callback runs. ACMERR_NOTPOSSIBLE when no enabled driver serves the tag.
MMRESULT acmFormatEnum(HACMDRIVER driver, ACMFORMATDETAILS* details, ACMFORMATENUMCB callback,
                       DWORD_PTR instance, DWORD flags);

// dwPriority is ignored; flags enable or disable the driver, as a user does in the
// system's settings.
MMRESULT acmDriverPriority(HACMDRIVERID driverId, DWORD priority, DWORD flags);

// From PCM (16 bits, same rate and channels) to a driver's format, or back. A format that
// its driver can only decode fails here when encoding is asked (ACMERR_NOTPOSSIBLE).
// Synchronous only: no callback, no filter.
MMRESULT acmStreamOpen(HACMSTREAM* stream, HACMDRIVER driver, const WAVEFORMATEX* source,
                       const WAVEFORMATEX* destination, const WAVEFILTER* filter,
                       DWORD_PTR callback, DWORD_PTR instance, DWORD flags);

// ACM_STREAMSIZEF_SOURCE: the destination bytes that `input` source bytes may need;
// ACM_STREAMSIZEF_DESTINATION: the source bytes that fill `input` destination bytes.
MMRESULT acmStreamSize(HACMSTREAM stream, DWORD input, DWORD* output, DWORD flags);

MMRESULT acmStreamPrepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, DWORD flags);

// Without ACM_STREAMCONVERTF_END only whole codec blocks are consumed (cbSrcLengthUsed
// says how much); the codec's state carries to the next call. With END the remainder is
// consumed too: decoded where the codec can (a short ADPCM block), padded with silence
// when encoding. END also flushes an encoder's look-ahead (the next conversion starts a
// fresh encoder); a decoder keeps its state, so the frames of a stream may each be
// converted with END. START discards what the stream held from earlier calls.
MMRESULT acmStreamConvert(HACMSTREAM stream, ACMSTREAMHEADER* header, DWORD flags);

MMRESULT acmStreamUnprepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, DWORD flags);

MMRESULT acmStreamClose(HACMSTREAM stream, DWORD flags);
