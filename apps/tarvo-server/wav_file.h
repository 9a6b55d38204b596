#pragma once
// The header of a PCM WAV file: its format and where its samples lie. Pure parsing of the
// bytes read from the file's start; used by the main thread when the catalog is loaded.

#include <cstdint>
#include <filesystem>
#include <string>

struct WavInfo {
    uint16_t formatTag;
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    uint64_t dataOffset;  // bytes from the file's start to the first sample
    uint64_t dataSize;    // sample bytes, cut to what the file holds
};

// Reads the RIFF header of `path`. false with a reason when the file is no 8- or 16-bit PCM
// WAV file.
bool ReadWavInfo(const std::filesystem::path& path, WavInfo* info, std::string* error);

// Length of the samples in milliseconds.
uint64_t WavDurationMs(const WavInfo& info);
