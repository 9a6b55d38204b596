#pragma once
// Compression type codes: the small integers by which the HQM greeting, the talk-back
// greeting, the decoder and the encoder name a stream's audio compression. Each code stands
// for a format tag and a rule that picks the first acceptable format the codec manager
// offers for that tag.

#include "platform/win_types.h"

inline constexpr WORD WAVE_FORMAT_ADPCM = 0x0002;
inline constexpr WORD WAVE_FORMAT_MPEGLAYER3 = 0x0055;
inline constexpr WORD WAVE_FORMAT_WMAUDIO2 = 0x0161;
inline constexpr WORD WAVE_FORMAT_GSM610 = 0x0031;
inline constexpr WORD WAVE_FORMAT_MSG723 = 0x0042;

struct CompressionType {
    int code;
    WORD formatTag;
    const char* name;
    // Zero in a field means "any"; the first offered format that matches every non-zero
    // field is the accepted one.
    WORD channels;
    DWORD samplesPerSec;
    DWORD avgBytesPerSec;
};

// The entry for codes 1..5, nullptr for any other code.
const CompressionType* FindCompressionType(int code);

// Whether `format` satisfies the code's acceptance rule.
bool AcceptsFormat(const CompressionType& type, const WAVEFORMATEX& format);
