#pragma once
// The records of a RIFF AVI 1.0 file as they lie on disk: little-endian, packed. Used by the
// reader and the writer of this folder only.
//
// Layout: RIFF 'AVI ' { LIST 'hdrl' { avih, LIST 'strl' { strh, strf, [strn] }... },
//                       LIST 'movi' { chunks, possibly grouped in LIST 'rec ' }, idx1 }

#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/avifile/avifile.h"

static_assert(std::endian::native == std::endian::little, "AVI records are read in place");

inline constexpr DWORD kFourccRiff = mmioFOURCC('R', 'I', 'F', 'F');
inline constexpr DWORD kFourccAvi = mmioFOURCC('A', 'V', 'I', ' ');
inline constexpr DWORD kFourccList = mmioFOURCC('L', 'I', 'S', 'T');
inline constexpr DWORD kFourccHdrl = mmioFOURCC('h', 'd', 'r', 'l');
inline constexpr DWORD kFourccAvih = mmioFOURCC('a', 'v', 'i', 'h');
inline constexpr DWORD kFourccStrl = mmioFOURCC('s', 't', 'r', 'l');
inline constexpr DWORD kFourccStrh = mmioFOURCC('s', 't', 'r', 'h');
inline constexpr DWORD kFourccStrf = mmioFOURCC('s', 't', 'r', 'f');
inline constexpr DWORD kFourccStrn = mmioFOURCC('s', 't', 'r', 'n');
inline constexpr DWORD kFourccMovi = mmioFOURCC('m', 'o', 'v', 'i');
inline constexpr DWORD kFourccIdx1 = mmioFOURCC('i', 'd', 'x', '1');
inline constexpr DWORD kFourccJunk = mmioFOURCC('J', 'U', 'N', 'K');

inline constexpr DWORD AVIF_HASINDEX = 0x00000010;

// Chunk ids name their stream with two decimal digits: at most 100 streams.
inline constexpr size_t kMaxStreams = 100;

#pragma pack(push, 1)
struct ChunkHeader {
    DWORD id;
    DWORD size;  // bytes of payload, not counting the pad byte that follows an odd size
};

struct AviMainHeader {  // 'avih'
    DWORD dwMicroSecPerFrame;
    DWORD dwMaxBytesPerSec;
    DWORD dwPaddingGranularity;
    DWORD dwFlags;
    DWORD dwTotalFrames;
    DWORD dwInitialFrames;
    DWORD dwStreams;
    DWORD dwSuggestedBufferSize;
    DWORD dwWidth;
    DWORD dwHeight;
    DWORD dwReserved[4];
};

struct AviStreamHeader {  // 'strh'
    DWORD fccType;
    DWORD fccHandler;
    DWORD dwFlags;
    WORD wPriority;
    WORD wLanguage;
    DWORD dwInitialFrames;
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwStart;
    DWORD dwLength;
    DWORD dwSuggestedBufferSize;
    DWORD dwQuality;
    DWORD dwSampleSize;
    int16_t left;  // the frame rectangle, absent from some old files
    int16_t top;
    int16_t right;
    int16_t bottom;
};

struct AviIndexRecord {  // one entry of 'idx1'
    DWORD ckid;
    DWORD dwFlags;
    DWORD dwChunkOffset;  // from the 'movi' list type, or from the file start in some files
    DWORD dwChunkLength;
};
#pragma pack(pop)
static_assert(sizeof(AviMainHeader) == 56);
static_assert(sizeof(AviStreamHeader) == 56);
static_assert(sizeof(AviIndexRecord) == 16);

// Stream headers written before the frame rectangle existed.
inline constexpr size_t kShortStreamHeaderSize = 48;

inline constexpr uint64_t PaddedSize(uint64_t size) {
    return size + (size & 1);
}
