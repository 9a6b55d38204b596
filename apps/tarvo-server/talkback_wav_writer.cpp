/*
 * Maintains one WAV file by writing samples at its end and then rewriting the header at its start.
 * Both size fields come from dataBytes, which grows only after all samples of an append are
 * written. A failed write stops later appends for good, whereas audio refused for the size limit
 * does not. Open takes no lock, so it must finish before other threads append.
 */
#include "apps/tarvo-server/talkback_wav_writer.h"

#include <cerrno>
#include <cstring>

#include "common/pcm_format.h"

namespace {

constexpr long kHeaderBytes = 44;
// A RIFF size field holds 32 bits; audio beyond it is not written (74 hours at 8000 Hz).
constexpr uint64_t kMostDataBytes = 0xFFFFFFFFull - kHeaderBytes;

// Lowest byte first, whatever the host's order: 8000 (0x1F40) in four bytes becomes 40 1F 00 00.
void PutInt(BYTE* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<BYTE>(value >> (8 * i));
    }
}

}  // namespace

TalkbackWavWriter::~TalkbackWavWriter() {
    if (file != nullptr) {
        std::fclose(file);
    }
}

bool TalkbackWavWriter::Open(const std::string& path, std::string* error) {
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!WriteHeader()) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool TalkbackWavWriter::Append(std::span<const BYTE> pcm) {
    std::lock_guard guard(lock);
    if (file == nullptr || failed) {
        return false;
    }
    // Drops an odd last byte, 5 becoming 4, so that the next append still starts on a sample.
    const size_t bytes = pcm.size() & ~size_t{1};
    if (dataBytes + bytes > kMostDataBytes) {
        return false;
    }
    if (std::fseek(file, 0, SEEK_END) != 0 || std::fwrite(pcm.data(), 1, bytes, file) != bytes) {
        failed = true;
        return false;
    }
    dataBytes += bytes;
    failed = !WriteHeader();
    return !failed;
}

double TalkbackWavWriter::Seconds() {
    std::lock_guard guard(lock);
    return static_cast<double>(dataBytes) / kPcmFormat.nAvgBytesPerSec;
}

bool TalkbackWavWriter::WriteHeader() {
    BYTE header[kHeaderBytes] = {};
    std::memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 16000 bytes of audio give 16036.
    PutInt(header + 4, static_cast<uint32_t>(dataBytes + kHeaderBytes - 8), 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    PutInt(header + 16, 16, 4);
    PutInt(header + 20, kPcmFormat.wFormatTag, 2);
    PutInt(header + 22, kPcmFormat.nChannels, 2);
    PutInt(header + 24, kPcmFormat.nSamplesPerSec, 4);
    PutInt(header + 28, kPcmFormat.nAvgBytesPerSec, 4);
    PutInt(header + 32, kPcmFormat.nBlockAlign, 2);
    PutInt(header + 34, kPcmFormat.wBitsPerSample, 2);
    std::memcpy(header + 36, "data", 4);
    PutInt(header + 40, static_cast<uint32_t>(dataBytes), 4);
    return std::fseek(file, 0, SEEK_SET) == 0 &&
           std::fwrite(header, 1, sizeof header, file) == sizeof header && std::fflush(file) == 0;
}
