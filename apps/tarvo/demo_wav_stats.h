#pragma once
// What a 16-bit PCM WAV file holds, in the terms the demo reports: its length, its level
// and, for a tone, its frequency. Pure computation over the file's samples; any thread.

#include <cstdint>
#include <string>
#include <vector>

struct WavSamples {
    uint32_t sampleRate = 0;
    std::vector<int16_t> samples;  // the first channel
};

// Reads a 16-bit PCM WAV file (any channel count; the first channel is kept). false with a
// reason in *error when it is none.
bool ReadWavSamples(const std::string& path, WavSamples* wav, std::string* error);

struct WavStats {
    double seconds = 0.0;
    double rmsDbfs = -120.0;  // level against full scale; -120 for silence
    double peakDbfs = -120.0;
    double voicedShare = 0.0;  // share of 20 ms frames above -40 dBFS
    double hertz = 0.0;        // the strongest frequency: a tone's
};

WavStats MeasureWav(const WavSamples& wav);

// "3.20 s, level -12.1 dBFS (peak -6.0)".
std::string DescribeLevel(const WavStats& stats);
