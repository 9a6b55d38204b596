/*
 * Lets the sound tests compare audio as plain vectors of 16-bit samples. Samples and Bytes are
 * inverses of each other, with the low byte first. MakeWav puts a 44-byte header before the result
 * of Bytes, and WavSamples checks such a header and hands the rest to Samples. The functions are
 * inline or templates, so several test files can include them.
 */
#pragma once
// Helpers of the sound tests: a temporary folder, files, WAV records, the PCM format of the
// system, and running a command-line tool.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sound/dsound_capture.h"

// Sets `positions` on an output or capture buffer through its notify interface.
template <typename Buffer>
void SetNotifications(Buffer* buffer, const std::vector<DSBPOSITIONNOTIFY>& positions) {
    IDirectSoundNotify* notify = nullptr;
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks for it.
    ASSERT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)),
              DS_OK);
    ASSERT_EQ(
        notify->SetNotificationPositions(static_cast<DWORD>(positions.size()), positions.data()),
        DS_OK);
    // QueryInterface gave out a reference of its own. The positions stay set on the buffer after
    // it is returned.
    notify->Release();
}

inline WAVEFORMATEX MonoPcm16() {
    // One channel at 8000 samples a second, 2 bytes each: 16000 bytes a second, blocks of 2 bytes,
    // 16 bits.
    return {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
}

// A folder of its own for one test, removed at the end.
class TempFolder {
  public:
    TempFolder() {
        // mkdtemp replaces the six X in place, so it needs a writable string that ends in them.
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-sound-XXXXXX");
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline std::vector<BYTE> ReadWholeFile(const std::string& path) {
    // A file that cannot be opened gives an empty vector, so a test may ask before the file
    // exists.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteWholeFile(const std::string& path, const std::vector<BYTE>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// `count` is in bytes, not samples; an odd last byte is dropped.
inline std::vector<int16_t> Samples(const BYTE* bytes, size_t count) {
    std::vector<int16_t> samples(count / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The bytes 0x18, 0xFC give 0xFC18, which is -1000 as a signed sample.
        samples[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    return samples;
}

inline std::vector<BYTE> Bytes(const std::vector<int16_t>& samples) {
    std::vector<BYTE> bytes;
    for (int16_t sample : samples) {
        bytes.push_back(static_cast<BYTE>(sample & 0xFF));
        bytes.push_back(static_cast<BYTE>((sample >> 8) & 0xFF));
    }
    return bytes;
}

// The samples of a canonical 44-byte-header PCM WAV file as this layer writes it.
inline std::vector<int16_t> WavSamples(const std::vector<BYTE>& file) {
    if (file.size() < 44) {
        ADD_FAILURE() << "a WAV file of " << file.size() << " bytes";
        return {};
    }
    // Bytes 40 to 43 hold the length of the data, low byte first; the size check above makes them
    // readable.
    const uint32_t dataBytes = file[40] | file[41] << 8 | file[42] << 16 | file[43] << 24;
    EXPECT_EQ(dataBytes, file.size() - 44);
    return Samples(file.data() + 44, file.size() - 44);
}

inline std::vector<BYTE> MakeWav(const std::vector<int16_t>& samples, uint32_t rate = 8000,
                                 uint16_t channels = 1) {
    const std::vector<BYTE> data = Bytes(samples);
    std::vector<BYTE> file;
    file.reserve(44 + data.size());
    // Appends the lowest `bytes` bytes of the value, low byte first: 8000 in four bytes becomes 40
    // 1F 00 00 in hex.
    const auto put = [&file](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            file.push_back(static_cast<BYTE>(value >> (8 * i)));
        }
    };
    const auto tag = [&file](const char* text) {
        for (int i = 0; i < 4; ++i) {
            file.push_back(static_cast<BYTE>(text[i]));
        }
    };
    tag("RIFF");
    // The RIFF size leaves out its own tag and length field, 8 of the 44 header bytes.
    put(static_cast<uint32_t>(36 + data.size()), 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * 2 * channels, 4);
    put(2 * channels, 2);
    put(16, 2);
    tag("data");
    put(static_cast<uint32_t>(data.size()), 4);
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// Standard output of a shell command, with its exit status.
inline std::string RunCommand(const std::string& command, int* status) {
    std::string output;
    // The command goes through the shell, so callers must quote paths. Only standard output is
    // read.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char block[4096];
    size_t got = 0;
    // Reads to the end before pclose, so a command with much output is not cut off. The status is
    // the raw one of pclose, 0 when the command succeeded.
    while ((got = fread(block, 1, sizeof(block), pipe)) > 0) {
        output.append(block, got);
    }
    *status = pclose(pipe);
    return output;
}
