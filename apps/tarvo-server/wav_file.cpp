/*
 * Walks the chunks of a RIFF file until it has met a format chunk and, after it, a data chunk, and
 * turns the two into a WavInfo. The samples themselves are not read; only their offset and size
 * are recorded. The checks at the data chunk also guard the later duration calculation, which
 * divides by the byte rate.
 */
#include "apps/tarvo-server/wav_file.h"

#include <algorithm>
#include <fstream>

namespace {

// WAV numbers are little-endian: the bytes 40 1F 00 00 (hex) give 0x1F40, which is 8000.
// Assembling them by shifts gives the same result on any host byte order.
uint32_t Load32(const unsigned char* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

uint16_t Load16(const unsigned char* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

bool ReadBytes(std::ifstream& file, unsigned char* bytes, size_t count) {
    return static_cast<bool>(file.read(reinterpret_cast<char*>(bytes), std::streamsize(count)));
}

}  // namespace

// A false return can leave *info already filled, since the format is stored before it is judged.
bool ReadWavInfo(const std::filesystem::path& path, WavInfo* info, std::string* error) {
    std::error_code sizeError;
    const uint64_t fileSize = std::filesystem::file_size(path, sizeError);
    std::ifstream file(path, std::ios::binary);
    unsigned char riff[12];
    if (sizeError || !file || !ReadBytes(file, riff, sizeof riff) ||
        std::string_view(reinterpret_cast<char*>(riff), 4) != "RIFF" ||
        std::string_view(reinterpret_cast<char*>(riff + 8), 4) != "WAVE") {
        *error = "not a WAV file";
        return false;
    }
    bool haveFormat = false;
    // The file offset of the next unread chunk header, kept by hand beside the stream's own
    // position.
    uint64_t position = sizeof riff;
    unsigned char chunk[8];
    while (ReadBytes(file, chunk, sizeof chunk)) {
        const std::string_view id(reinterpret_cast<char*>(chunk), 4);
        const uint32_t size = Load32(chunk + 4);
        position += sizeof chunk;
        if (id == "fmt ") {
            unsigned char format[16];
            if (size < sizeof format || !ReadBytes(file, format, sizeof format)) {
                break;
            }
            *info = WavInfo{Load16(format),
                            Load16(format + 2),
                            Load32(format + 4),
                            Load32(format + 8),
                            Load16(format + 12),
                            Load16(format + 14),
                            0,
                            0};
            haveFormat = true;
            // Seeks from the file's start, past format bytes beyond the first 16 and the pad byte
            // that follows a chunk of odd size.
            file.seekg(std::streamoff(position + size + (size & 1)));
        } else if (id == "data" && haveFormat) {
            info->dataOffset = position;
            // The header may promise more than a truncated file holds, so the smaller figure
            // counts.
            info->dataSize = std::min<uint64_t>(size, fileSize - position);
            if (info->formatTag != 1 || (info->bitsPerSample != 8 && info->bitsPerSample != 16) ||
                info->channels == 0 || info->avgBytesPerSec == 0) {
                *error = "not 8- or 16-bit PCM";
                return false;
            }
            return true;
        } else {
            file.seekg(std::streamoff(position + size + (size & 1)));
        }
        position += size + (size & 1);
    }
    *error = "no format and data chunks";
    return false;
}

// 48000 bytes at 16000 bytes per second give 3000 ms. The byte rate must not be 0, which a
// successful ReadWavInfo ensures.
uint64_t WavDurationMs(const WavInfo& info) {
    return info.dataSize * 1000 / info.avgBytesPerSec;
}
