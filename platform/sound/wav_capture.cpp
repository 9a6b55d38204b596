#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/debug/debug_output.h"
#include "platform/sound/sound_stream.h"

namespace {

constexpr WORD kWaveFormatExtensible = 0xFFFE;

uint32_t GetDword(const BYTE* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint16_t GetWord(const BYTE* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// The samples of a 16-bit mono 8000 Hz PCM WAV file, or an empty vector with *why set.
std::vector<BYTE> ReadPcmSamples(const std::vector<BYTE>& file, const char** why) {
    *why = "not a RIFF WAVE file";
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
        std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        return {};
    }
    bool formatSeen = false;
    size_t at = 12;
    while (at + 8 <= file.size()) {
        const BYTE* chunk = file.data() + at;
        const size_t size = GetDword(chunk + 4);
        const size_t available = file.size() - at - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > available) {
                return {};
            }
            const WORD tag = GetWord(chunk + 8);
            const bool pcm =
                tag == WAVE_FORMAT_PCM || (tag == kWaveFormatExtensible && size >= 40 &&
                                           GetWord(chunk + 8 + 24) == WAVE_FORMAT_PCM);
            *why = "not 16-bit mono 8000 Hz PCM";
            if (!pcm || GetWord(chunk + 10) != 1 || GetDword(chunk + 12) != 8000 ||
                GetWord(chunk + 22) != 16) {
                return {};
            }
            formatSeen = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // A file written as a stream may give no size or too large a one: take what is there.
            if (!formatSeen) {
                *why = "without a format before its data";
                return {};
            }
            const size_t bytes = std::min(size, available) / 2 * 2;
            *why = "without samples";
            return {chunk + 8, chunk + 8 + bytes};
        }
        at += 8 + size + size % 2;
    }
    *why = formatSeen ? "without samples" : "without a format";
    return {};
}

// The `wav:PATH` input: the samples of a 16-bit mono 8000 Hz WAV file, looped, in real time
// (the ring's clock). The file is read whole when the device opens. Called under the
// buffer's ring lock, after SetFormat on the creating thread.
class CWavCapture : public CSoundStream {
  public:
    explicit CWavCapture(std::vector<BYTE> samples) : samples(std::move(samples)) {}

    HRESULT SetFormat(const WAVEFORMATEX& format) override {
        const bool same =
            format.nChannels == 1 && format.nSamplesPerSec == 8000 && format.wBitsPerSample == 16;
        return same ? DS_OK : DSERR_BADFORMAT;
    }

    long Transfer(BYTE* data, DWORD frames) override {
        size_t wanted = static_cast<size_t>(frames) * 2;
        while (wanted > 0) {
            const size_t part = std::min(wanted, samples.size() - next);
            std::memcpy(data, samples.data() + next, part);
            data += part;
            wanted -= part;
            next = (next + part) % samples.size();
        }
        return static_cast<long>(frames);
    }

  private:
    const std::vector<BYTE> samples;  // never empty
    size_t next = 0;                  // the byte of `samples` that is captured next
};

}  // namespace

std::unique_ptr<CSoundStream> OpenWavCapture(const std::string& path, HRESULT* result) {
    *result = DSERR_NODRIVER;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        OutputDebugStringF("Sound: cannot read wav:%s (%s)\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    std::vector<BYTE> contents;
    BYTE block[65536];
    size_t got = 0;
    while ((got = std::fread(block, 1, sizeof(block), file)) > 0) {
        contents.insert(contents.end(), block, block + got);
    }
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    const char* why = "unreadable";
    std::vector<BYTE> samples = readError ? std::vector<BYTE>{} : ReadPcmSamples(contents, &why);
    if (samples.empty()) {
        OutputDebugStringF("Sound: wav:%s is %s\n", path.c_str(), why);
        *result = DSERR_BADFORMAT;
        return nullptr;
    }
    *result = DS_OK;
    return std::make_unique<CWavCapture>(std::move(samples));
}
