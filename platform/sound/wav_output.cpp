#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/debug/debug_output.h"
#include "platform/sound/sound_stream.h"

namespace {

constexpr long kHeaderBytes = 44;
// The data chunk's size is a 32-bit field that the RIFF size (data + 36) must fit in too.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFu - 36 - 1;

void PutWord(BYTE*& at, uint16_t value) {
    *at++ = static_cast<BYTE>(value & 0xFF);
    *at++ = static_cast<BYTE>(value >> 8);
}

void PutDword(BYTE*& at, uint32_t value) {
    PutWord(at, static_cast<uint16_t>(value & 0xFFFF));
    PutWord(at, static_cast<uint16_t>(value >> 16));
}

// The `wav:PATH` output: plays in real time (the ring's clock) and appends every frame the
// cursor passes to a PCM WAV file, whose header is brought up to date each time a stretch
// ends and finished when the device and its buffer are both released. Called under the
// buffer's ring lock, after SetFormat on the creating thread; the destructor runs on the
// thread of the last Release, after the ring is gone.
class CWavOutput : public CSoundStream {
  public:
    CWavOutput(std::FILE* file, std::string path) : file(file), path(std::move(path)) {
        format = {WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    }

    ~CWavOutput() override {
        if (dataBytes % 2 != 0) {
            // RIFF chunks are padded to an even length.
            std::fputc(0, file);
        }
        WriteHeader();
        if (std::fclose(file) != 0) {
            Fail("closing");
        }
    }

    HRESULT SetFormat(const WAVEFORMATEX& newFormat) override {
        if (dataBytes > 0 && std::memcmp(&newFormat, &format, sizeof(format) - 2) != 0) {
            OutputDebugStringF("Sound: wav:%s already holds audio of another format\n",
                               path.c_str());
            return DSERR_BADFORMAT;
        }
        format = newFormat;
        format.cbSize = 0;
        WriteHeader();
        return DS_OK;
    }

    long Transfer(BYTE* data, DWORD frames) override {
        const uint64_t bytes = static_cast<uint64_t>(frames) * format.nBlockAlign;
        if (!failed && dataBytes + bytes <= kMaxDataBytes) {
            if (std::fwrite(data, 1, bytes, file) == bytes) {
                dataBytes += bytes;
            } else {
                Fail("writing");
            }
        }
        return static_cast<long>(frames);
    }

    void End() override {
        WriteHeader();
        std::fflush(file);
    }

  private:
    void WriteHeader() {
        BYTE header[kHeaderBytes];
        BYTE* at = header;
        const auto data = static_cast<uint32_t>(dataBytes);
        std::memcpy(at, "RIFF", 4);
        at += 4;
        PutDword(at, 36 + data + data % 2);
        std::memcpy(at, "WAVEfmt ", 8);
        at += 8;
        PutDword(at, 16);
        PutWord(at, format.wFormatTag);
        PutWord(at, format.nChannels);
        PutDword(at, format.nSamplesPerSec);
        PutDword(at, format.nAvgBytesPerSec);
        PutWord(at, format.nBlockAlign);
        PutWord(at, format.wBitsPerSample);
        std::memcpy(at, "data", 4);
        at += 4;
        PutDword(at, data);
        if (std::fseek(file, 0, SEEK_SET) != 0 ||
            std::fwrite(header, 1, sizeof(header), file) != sizeof(header) ||
            std::fseek(file, kHeaderBytes + static_cast<long>(dataBytes), SEEK_SET) != 0) {
            Fail("writing the header of");
        }
    }

    void Fail(const char* doing) {
        if (!failed) {
            OutputDebugStringF("Sound: error %s wav:%s (%s); its audio is lost from here on\n",
                               doing, path.c_str(), std::strerror(errno));
        }
        failed = true;
    }

    std::FILE* const file;
    const std::string path;
    WAVEFORMATEX format;
    uint64_t dataBytes = 0;
    bool failed = false;
};

}  // namespace

std::unique_ptr<CSoundStream> OpenWavOutput(const std::string& path, HRESULT* result) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        OutputDebugStringF("Sound: cannot create wav:%s (%s)\n", path.c_str(),
                           std::strerror(errno));
        *result = DSERR_NODRIVER;
        return nullptr;
    }
    *result = DS_OK;
    return std::make_unique<CWavOutput>(file, path);
}
