// MPEG Layer-3 (tag 0x0055). The format's extra bytes are the layer-3 fields: an id of 1
// (MPEG), the padding flags, the size of one frame, one frame per block and the codec
// delay. Average bytes per second carry the bit rate; the block alignment is 1, since
// frames are found by their own headers. Offered, highest quality first: 22.05 kHz at
// 32 kbit/s, 11.025 kHz at 16 and 8 kbit/s, 8 kHz stereo and mono at 16 kbit/s, and 8 kHz
// mono at 8 kbit/s.

#include "platform/acm/acm_driver.h"

namespace {

constexpr WORD kTag = 0x0055;
constexpr WORD kIdMpeg = 1;
constexpr DWORD kFlagPaddingIso = 0;
constexpr DWORD kFlagPaddingOff = 2;
constexpr WORD kCodecDelay = 1393;
constexpr DWORD kEncoderDelaySamples = 1105;  // the encoder's look-ahead before its first frame

enum class Version { kMpeg1, kMpeg2, kMpeg25, kNone };

Version VersionForRate(DWORD rate) {
    switch (rate) {
        case 44100:
        case 48000:
        case 32000:
            return Version::kMpeg1;
        case 22050:
        case 24000:
        case 16000:
            return Version::kMpeg2;
        case 11025:
        case 12000:
        case 8000:
            return Version::kMpeg25;
        default:
            return Version::kNone;
    }
}

// Kilobits per second by bit-rate index; index 0 (free format) and 15 are not accepted.
constexpr DWORD kMpeg1Kbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr DWORD kMpeg2Kbps[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr DWORD kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

DWORD SamplesPerFrame(Version version) {
    return version == Version::kMpeg1 ? 1152 : 576;
}

// Bytes of an unpadded frame: samples/8 bytes per bit/s of rate.
DWORD FrameBytes(Version version, DWORD bitRate, DWORD rate) {
    return SamplesPerFrame(version) / 8 * bitRate / rate;
}

bool ValidBitRate(Version version, DWORD bitRate) {
    const DWORD* table = version == Version::kMpeg1 ? kMpeg1Kbps : kMpeg2Kbps;
    for (int index = 1; index < 15; ++index) {
        if (table[index] * 1000 == bitRate) {
            return true;
        }
    }
    return false;
}

WaveFormat Mp3(DWORD rate, WORD channels, DWORD bitRate) {
    const Version version = VersionForRate(rate);
    const bool whole = SamplesPerFrame(version) / 8 * bitRate % rate == 0;
    return MakeFormat(kTag, channels, rate, bitRate / 8, 1, 0,
                      ExtraBytes()
                          .Put16(kIdMpeg)
                          .Put32(whole ? kFlagPaddingOff : kFlagPaddingIso)
                          .Put16(static_cast<WORD>(FrameBytes(version, bitRate, rate)))
                          .Put16(1)
                          .Put16(kCodecDelay)
                          .bytes);
}

// The length of the layer-3 frame whose header starts at `header` if it suits the format
// (same rate and channel count), else 0.
size_t FrameLength(const BYTE* header, const WaveFormat& format) {
    if (header[0] != 0xFF || (header[1] & 0xE0) != 0xE0 || ((header[1] >> 1) & 3) != 1) {
        return 0;
    }
    const int versionBits = (header[1] >> 3) & 3;
    const int bitRateIndex = header[2] >> 4;
    const int rateIndex = (header[2] >> 2) & 3;
    if (versionBits == 1 || bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3) {
        return 0;
    }
    const Version version = versionBits == 3   ? Version::kMpeg1
                            : versionBits == 2 ? Version::kMpeg2
                                               : Version::kMpeg25;
    const DWORD rate = kRates[static_cast<int>(version)][rateIndex];
    const bool mono = (header[3] >> 6) == 3;
    if (rate != format.head.nSamplesPerSec || mono != (format.head.nChannels == 1)) {
        return 0;
    }
    const DWORD kbps = (version == Version::kMpeg1 ? kMpeg1Kbps : kMpeg2Kbps)[bitRateIndex];
    return FrameBytes(version, kbps * 1000, rate) + ((header[2] >> 1) & 1);
}

class Mp3DriverImpl : public AcmDriver {
  public:
    Mp3DriverImpl()
        : AcmDriver(kTag, "MPEG Layer-3",
                    {Mp3(22050, 1, 32000), Mp3(11025, 1, 16000), Mp3(11025, 1, 8000),
                     Mp3(8000, 2, 16000), Mp3(8000, 1, 16000), Mp3(8000, 1, 8000)}) {}

    AVCodecID CodecId() const override { return AV_CODEC_ID_MP3; }
    const char* EncoderName() const override { return "libmp3lame"; }

    bool CanDecode(const WaveFormat& format) const override {
        return AcmDriver::CanDecode(format) &&
               VersionForRate(format.head.nSamplesPerSec) != Version::kNone;
    }

    bool CanEncode(const WaveFormat& format) const override {
        if (!CanDecode(format) || format.head.nBlockAlign != 1 || format.Extra16(0) != kIdMpeg ||
            format.Extra16(8) != 1) {
            return false;
        }
        const Version version = VersionForRate(format.head.nSamplesPerSec);
        const DWORD bitRate = format.head.nAvgBytesPerSec * 8;
        return ValidBitRate(version, bitRate) &&
               format.Extra16(6) == FrameBytes(version, bitRate, format.head.nSamplesPerSec);
    }

    void SetUpDecoder(AVCodecContext*, const WaveFormat&) const override {}

    // No bit reservoir: each frame carries its own main data, so a frame never needs bytes
    // of an earlier one, and a peer may decode any run of whole frames on its own (a talk-back
    // chunk with a fresh decoder) as well as the stream back to back.
    void SetUpEncoder(AVCodecContext*, AVDictionary** options, const WaveFormat&) const override {
        av_dict_set(options, "reservoir", "0", 0);
    }

    bool EncoderMatches(const AVCodecContext* context, const WaveFormat& format) const override {
        return static_cast<DWORD>(context->frame_size) == FrameSamples(format);
    }

    PacketSpan NextPacket(const BYTE* data, size_t available, bool final,
                          const WaveFormat& format) const override {
        for (size_t start = 0; start + 4 <= available; ++start) {
            const size_t length = FrameLength(data + start, format);
            if (length == 0) {
                continue;
            }
            if (start + length <= available) {
                return {start, length};
            }
            return final ? PacketSpan{available, 0} : PacketSpan{start, 0};
        }
        // No frame starts here; the last three bytes may begin a header.
        const size_t tail = available < 3 ? available : 3;
        return final ? PacketSpan{available, 0} : PacketSpan{available - tail, 0};
    }

    DWORD FrameSamples(const WaveFormat& format) const override {
        return SamplesPerFrame(VersionForRate(format.head.nSamplesPerSec));
    }

    DWORD MaxPacketBytes(const WaveFormat& format) const override {
        const Version version = VersionForRate(format.head.nSamplesPerSec);
        return FrameBytes(version, format.head.nAvgBytesPerSec * 8, format.head.nSamplesPerSec) + 1;
    }

    DWORD DelayFrames(const WaveFormat& format) const override {
        return kEncoderDelaySamples / FrameSamples(format) + 2;
    }

    DWORD MaxSourcePacketBytes(const WaveFormat&) const override { return 1441; }

    // Worst case: every frame at the lowest bit rate of its version.
    DWORD DecodedBytesFor(DWORD sourceBytes, const WaveFormat& format) const override {
        const DWORD rate = format.head.nSamplesPerSec;
        const Version version = VersionForRate(rate);
        const DWORD smallest = FrameBytes(version, version == Version::kMpeg1 ? 32000 : 8000, rate);
        return (sourceBytes + smallest - 1) / smallest * FrameSamples(format) * 2 *
               format.head.nChannels;
    }
};

}  // namespace

const AcmDriver& Mp3Driver() {
    static const Mp3DriverImpl driver;
    return driver;
}
