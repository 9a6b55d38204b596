/*
 * Turns a WAV file into the figures the demo reports. ReadWavSamples walks the file's chunks and
 * keeps the first channel, MeasureWav computes length, levels, strongest frequency and voiced
 * share from those samples, and DescribeLevel puts length and levels into words. The functions
 * share no state; the samples and results pass between them through the caller.
 */
#include "demo_wav_stats.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace {

constexpr double kFullScale = 32768.0;
// Stands in for the logarithm of zero, which has no finite value, and is the floor for very quiet
// levels.
constexpr double kSilenceDbfs = -120.0;
// A 20 ms frame whose level reaches this counts as voiced.
constexpr double kVoicedDbfs = -40.0;
// The frequency search: this band, in steps of this many hertz, over at most this many
// seconds of the start.
constexpr double kLowestHertz = 50.0;
constexpr double kHighestHertz = 3500.0;
constexpr double kHertzStep = 1.0;
constexpr double kSearchSeconds = 1.0;

// Reads a little-endian number from its highest byte down: 40 1F 00 00 gives 0x1F40, or 8000. The
// cast to uint8_t keeps bytes above 0x7F from being sign-extended. The caller must make sure that
// the bytes exist.
uint32_t Little(const std::vector<char>& bytes, size_t at, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return value;
}

// Half of full scale, 16384, gives 20 * log10(0.5), about -6.0 dBFS.
double Dbfs(double amplitude) {
    return amplitude <= 0.0 ? kSilenceDbfs
                            : std::max(kSilenceDbfs, 20.0 * std::log10(amplitude / kFullScale));
}

// The power of one frequency in the samples (Goertzel's recurrence).
double PowerAt(const std::vector<int16_t>& samples, size_t count, double hertz, double rate) {
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hertz / rate);
    double previous = 0.0;
    double beforePrevious = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double now = samples[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = now;
    }
    // The last two states are enough to give the power, whatever the sine's phase. The result
    // isn't divided by the count, so only values taken over the same samples can be compared.
    return previous * previous + beforePrevious * beforePrevious -
           coefficient * previous * beforePrevious;
}

// The frequency of the strongest sine in the first second: a tone's frequency, unbiased by
// the short gaps that codec blocks leave between chunks.
double StrongestFrequency(const WavSamples& wav) {
    const size_t count =
        std::min(wav.samples.size(), static_cast<size_t>(kSearchSeconds * wav.sampleRate));
    // Frequencies above half the sample rate can't be told from lower ones. At 8000 Hz the limit
    // stays 3500; at 6000 Hz it drops to 3000.
    const double highest = std::min(kHighestHertz, wav.sampleRate / 2.0);
    double best = 0.0;
    double bestPower = 0.0;
    for (double hertz = kLowestHertz; hertz <= highest; hertz += kHertzStep) {
        const double power = PowerAt(wav.samples, count, hertz, wav.sampleRate);
        // Silence has no power at any frequency, so best stays 0.
        if (power > bestPower) {
            bestPower = power;
            best = hertz;
        }
    }
    return best;
}

}  // namespace

bool ReadWavSamples(const std::string& path, WavSamples* wav, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot open " + path;
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        *error = path + " is no WAV file";
        return false;
    }
    uint16_t channels = 0;
    uint16_t bits = 0;
    bool haveFormat = false;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const size_t size = Little(bytes, at + 4, 4);
        const size_t body = at + 8;
        // A chunk may claim more bytes than the file holds; reading stops at the real end.
        const size_t available = std::min(size, bytes.size() - body);
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && available >= 16) {
            haveFormat = Little(bytes, body, 2) == 1;  // PCM
            channels = static_cast<uint16_t>(Little(bytes, body + 2, 2));
            wav->sampleRate = Little(bytes, body + 4, 4);
            bits = static_cast<uint16_t>(Little(bytes, body + 14, 2));
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // The fmt chunk has to come before the data chunk, since the samples can't be read
            // without it.
            if (!haveFormat || bits != 16 || channels == 0 || wav->sampleRate == 0) {
                *error = path + " is no 16-bit PCM WAV file";
                return false;
            }
            const size_t frameBytes = 2u * channels;
            wav->samples.clear();
            // Steps by whole frames and reads only the first two bytes of each: stereo has 4-byte
            // frames, so offsets 0, 4, 8 are read. An incomplete last frame is dropped.
            for (size_t i = 0; i + frameBytes <= available; i += frameBytes) {
                wav->samples.push_back(static_cast<int16_t>(Little(bytes, body + i, 2)));
            }
            return true;
        }
        at = body + size + (size & 1);  // chunks are padded to an even length
    }
    *error = path + " holds no samples";
    return false;
}

WavStats MeasureWav(const WavSamples& wav) {
    WavStats stats;
    if (wav.samples.empty() || wav.sampleRate == 0) {
        return stats;
    }
    stats.seconds = static_cast<double>(wav.samples.size()) / wav.sampleRate;
    double sumSquares = 0.0;
    double peak = 0.0;
    for (const int16_t sample : wav.samples) {
        sumSquares += static_cast<double>(sample) * sample;
        peak = std::max(peak, std::fabs(static_cast<double>(sample)));
    }
    const double rms = std::sqrt(sumSquares / static_cast<double>(wav.samples.size()));
    stats.rmsDbfs = Dbfs(rms);
    stats.peakDbfs = Dbfs(peak);

    stats.hertz = StrongestFrequency(wav);

    // At 8000 Hz a frame is 160 samples. The minimum of 1 keeps the loop below moving when the
    // rate is under 50.
    const size_t frame = std::max<size_t>(1, wav.sampleRate / 50);
    size_t frames = 0;
    size_t voiced = 0;
    // A remainder shorter than a frame isn't counted, so a clip under 20 ms has no frames and a
    // voiced share of 0.
    for (size_t start = 0; start + frame <= wav.samples.size(); start += frame) {
        double frameSquares = 0.0;
        for (size_t i = start; i < start + frame; ++i) {
            frameSquares += static_cast<double>(wav.samples[i]) * wav.samples[i];
        }
        ++frames;
        voiced += Dbfs(std::sqrt(frameSquares / static_cast<double>(frame))) >= kVoicedDbfs;
    }
    stats.voicedShare = frames == 0 ? 0.0 : static_cast<double>(voiced) / frames;
    return stats;
}

std::string DescribeLevel(const WavStats& stats) {
    char text[96];
    std::snprintf(text, sizeof text, "%.2f s, level %.1f dBFS (peak %.1f)", stats.seconds,
                  stats.rmsDbfs, stats.peakDbfs);
    return text;
}
