/*
 * Maps a compression code to its entry in a fixed table and tests an offered wave format against
 * that entry.
 */
#include "common/compression_type.h"

namespace {

constexpr CompressionType kCompressionTypes[] = {
    {1, WAVE_FORMAT_ADPCM, "Microsoft ADPCM", 1, 8000, 0},
    {2, WAVE_FORMAT_MPEGLAYER3, "MPEG Layer-3", 1, 8000, 1000},
    {3, WAVE_FORMAT_WMAUDIO2, "Windows Media Audio", 1, 8000, 1000},
    {4, WAVE_FORMAT_GSM610, "GSM 6.10", 0, 0, 0},
    {5, WAVE_FORMAT_MSG723, "Microsoft G.723.1", 0, 0, 0},
};

}  // namespace

// The result points into the static table, so it stays valid and is not to be freed.
const CompressionType* FindCompressionType(int code) {
    for (const CompressionType& type : kCompressionTypes) {
        if (type.code == code) {
            return &type;
        }
    }
    return nullptr;
}

// Code 1 takes mono ADPCM at 8000 samples/s with any byte rate; code 4 checks the tag alone.
bool AcceptsFormat(const CompressionType& type, const WAVEFORMATEX& format) {
    return format.wFormatTag == type.formatTag &&
           (type.channels == 0 || format.nChannels == type.channels) &&
           (type.samplesPerSec == 0 || format.nSamplesPerSec == type.samplesPerSec) &&
           (type.avgBytesPerSec == 0 || format.nAvgBytesPerSec == type.avgBytesPerSec);
}
