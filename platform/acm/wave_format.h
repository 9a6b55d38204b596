#pragma once
// A format description held by value: the 18-byte WAVEFORMATEX head and its cbSize extra
// bytes, with little-endian access to the extra fields. Internal to the codec manager.

#include <cstring>
#include <initializer_list>
#include <vector>

#include "platform/win_types.h"

struct WaveFormat {
    WAVEFORMATEX head{};
    std::vector<BYTE> extra;

    // Reads head and head->cbSize extra bytes from a caller's description.
    static WaveFormat From(const WAVEFORMATEX* format) {
        WaveFormat copy;
        std::memcpy(&copy.head, format, sizeof(WAVEFORMATEX));
        const BYTE* extraBytes = reinterpret_cast<const BYTE*>(format) + sizeof(WAVEFORMATEX);
        copy.extra.assign(extraBytes, extraBytes + copy.head.cbSize);
        return copy;
    }

    DWORD Size() const { return sizeof(WAVEFORMATEX) + static_cast<DWORD>(extra.size()); }

    void CopyTo(WAVEFORMATEX* destination) const {
        std::memcpy(destination, &head, sizeof(WAVEFORMATEX));
        if (!extra.empty()) {
            std::memcpy(reinterpret_cast<BYTE*>(destination) + sizeof(WAVEFORMATEX), extra.data(),
                        extra.size());
        }
    }

    // 0 for a field beyond the extra bytes.
    WORD Extra16(size_t offset) const {
        return offset + 2 <= extra.size()
                   ? static_cast<WORD>(extra[offset] | extra[offset + 1] << 8)
                   : 0;
    }
    DWORD Extra32(size_t offset) const {
        return offset + 4 <= extra.size() ? static_cast<DWORD>(Extra16(offset)) |
                                                static_cast<DWORD>(Extra16(offset + 2)) << 16
                                          : 0;
    }
};

// Little-endian packing of extra fields, in the order given.
class ExtraBytes {
  public:
    ExtraBytes& Put16(WORD value) {
        bytes.push_back(static_cast<BYTE>(value));
        bytes.push_back(static_cast<BYTE>(value >> 8));
        return *this;
    }
    ExtraBytes& Put32(DWORD value) {
        Put16(static_cast<WORD>(value));
        return Put16(static_cast<WORD>(value >> 16));
    }
    std::vector<BYTE> bytes;
};

inline WaveFormat MakeFormat(WORD tag, WORD channels, DWORD samplesPerSec, DWORD avgBytesPerSec,
                             WORD blockAlign, WORD bitsPerSample, std::vector<BYTE> extra) {
    WaveFormat format;
    format.head = {tag,
                   channels,
                   samplesPerSec,
                   avgBytesPerSec,
                   blockAlign,
                   bitsPerSample,
                   static_cast<WORD>(extra.size())};
    format.extra = std::move(extra);
    return format;
}

inline bool SameFormat(const WaveFormat& a, const WaveFormat& b) {
    return std::memcmp(&a.head, &b.head, sizeof(WAVEFORMATEX)) == 0 && a.extra == b.extra;
}
