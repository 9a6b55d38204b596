#pragma once
// Helpers for the codec tests: a private temporary folder, the ffmpeg command line as the
// independent encoder and decoder, WAV files as the carrier between us and it, test tones
// and the measures that compare audio (tone fit, signal-to-noise ratio).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-codec-XXXXXX");
        char* made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string File(const std::string& name) const { return (path / name).string(); }

    std::filesystem::path path;
};

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Runs ffmpeg quietly with `arguments`; true when it succeeded.
inline bool Ffmpeg(const std::string& arguments) {
    const std::string command = "ffmpeg -hide_banner -nostdin -loglevel error -y " + arguments;
    return std::system(command.c_str()) == 0;
}

inline uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The format description (18 bytes plus its extra bytes) and the data of a WAV file.
struct Wav {
    Bytes format;
    Bytes data;
    const WAVEFORMATEX& Head() const {
        return *reinterpret_cast<const WAVEFORMATEX*>(format.data());
    }
};

inline Wav ReadWav(const std::string& path) {
    const Bytes file = ReadFile(path);
    Wav wav;
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = Le32(&file[at + 4]);
        const size_t body = at + 8;
        const size_t end = std::min(file.size(), body + size);
        if (std::memcmp(&file[at], "fmt ", 4) == 0) {
            wav.format.assign(file.begin() + body, file.begin() + end);
            if (wav.format.size() < sizeof(WAVEFORMATEX)) {
                wav.format.resize(sizeof(WAVEFORMATEX), 0);
            }
        } else if (std::memcmp(&file[at], "data", 4) == 0) {
            wav.data.assign(file.begin() + body, file.begin() + end);
        }
        at = body + size + (size & 1);
    }
    return wav;
}

// A WAV file of `data` in the format description at `format` (head and extra bytes).
inline void WriteWav(const std::string& path, const WAVEFORMATEX* format, const Bytes& data) {
    const uint32_t formatSize = sizeof(WAVEFORMATEX) + format->cbSize;
    Bytes file;
    auto put = [&file](const void* bytes, size_t size) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        file.insert(file.end(), p, p + size);
    };
    auto put32 = [&put](uint32_t value) { put(&value, 4); };
    put("RIFF", 4);
    put32(4 + 8 + formatSize + (formatSize & 1) + 8 + static_cast<uint32_t>(data.size()));
    put("WAVEfmt ", 8);
    put32(formatSize);
    put(format, formatSize);
    if (formatSize & 1) {
        file.push_back(0);
    }
    put("data", 4);
    put32(static_cast<uint32_t>(data.size()));
    put(data.data(), data.size());
    WriteFile(path, file.data(), file.size());
}

inline Samples ToSamples(const Bytes& bytes) {
    Samples samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

inline Bytes ToBytes(const Samples& samples) {
    Bytes bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// What ffmpeg decodes from a file, as 16-bit mono samples at its own rate.
inline Samples FfmpegDecode(const std::string& input, const std::string& inputOptions = "") {
    const std::string output = input + ".decoded.raw";
    EXPECT_TRUE(Ffmpeg(inputOptions + " -i " + input + " -f s16le -acodec pcm_s16le " + output))
        << input;
    return ToSamples(ReadFile(output));
}

inline Samples Tone(double hertz, size_t count, double amplitude = 12000.0, int rate = 8000) {
    Samples samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hertz * i / rate));
    }
    return samples;
}

// The frequency of a tone from its half-cycles: swings from below -1000 to above +1000
// and back. Runs of swings are timed from their first to their last; a pause longer than
// 2.5 ms ends a run, so the silent gaps between independently coded chunks (and the silence
// a codec pads a chunk with) do not count as time. Unlike a spectral peak, this does not
// mind the phase jumps between chunks either.
inline double ToneFrequency(const Samples& samples, int rate = 8000) {
    constexpr int kThreshold = 1000;
    const long longestPause = rate / 400;
    long halfCycles = 0, duration = 0, runStart = -1, lastSwing = -1;
    int side = 0;
    for (long i = 0; i < static_cast<long>(samples.size()); ++i) {
        const int now = samples[i] > kThreshold ? 1 : samples[i] < -kThreshold ? -1 : 0;
        if (now == 0 || now == side) {
            continue;
        }
        if (side == 0 || i - lastSwing > longestPause) {
            if (runStart >= 0) {
                duration += lastSwing - runStart;
            }
            runStart = i;  // a new run begins
        } else {
            ++halfCycles;
        }
        side = now;
        lastSwing = i;
    }
    if (runStart >= 0) {
        duration += lastSwing - runStart;
    }
    return duration == 0 ? 0.0 : halfCycles / 2.0 / (static_cast<double>(duration) / rate);
}

// The share of the signal's energy that a sinusoid of `hertz` explains, over the 10 ms
// windows that are not silent (gaps between independently coded chunks carry no signal and
// would only dilute the measure). Each window is fitted on its own, since a chunk boundary
// may shift the phase. 1.0 is a pure tone.
inline double ToneFit(const Samples& samples, double hertz, int rate = 8000) {
    const size_t window = static_cast<size_t>(rate / 100);
    double explained = 0, energy = 0;
    for (size_t start = 0; start + window <= samples.size(); start += window) {
        double windowEnergy = 0, sinPart = 0, cosPart = 0;
        for (size_t i = start; i < start + window; ++i) {
            const double phase = 2 * M_PI * hertz * i / rate;
            windowEnergy += static_cast<double>(samples[i]) * samples[i];
            sinPart += samples[i] * std::sin(phase);
            cosPart += samples[i] * std::cos(phase);
        }
        if (windowEnergy / window < 1000.0 * 1000.0) {
            continue;  // quieter than about -30 dB of full scale
        }
        explained += (sinPart * sinPart + cosPart * cosPart) * 2 / window;
        energy += windowEnergy;
    }
    return energy == 0 ? 0.0 : explained / energy;
}

// Signal-to-noise ratio in dB of `test` against `reference`, over their common length.
inline double SnrDb(const Samples& reference, const Samples& test) {
    const size_t count = std::min(reference.size(), test.size());
    double signal = 0, noise = 0;
    for (size_t i = 0; i < count; ++i) {
        signal += static_cast<double>(reference[i]) * reference[i];
        const double difference = static_cast<double>(reference[i]) - test[i];
        noise += difference * difference;
    }
    return noise == 0 ? 200.0 : 10 * std::log10(signal / noise);
}

}  // namespace codec_test
