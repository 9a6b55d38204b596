// G.723.1 (tag 0x0042), 8 kHz mono in 30 ms frames of 240 samples: 24-byte frames at
// 6.3 kbit/s (offered first) and 20-byte frames at 5.3 kbit/s. The two low bits of a
// frame's first byte give its size (24, 20, 4 for a silence descriptor, 1 for none), so
// the frames of a stream are split by those bits, not by the block size. The codec
// encodes 6.3 kbit/s only; 5.3 kbit/s is decoded.

#include "platform/acm/acm_driver.h"

namespace {

constexpr WORD kTag = 0x0042;
constexpr DWORD kFrameSamples = 240;
constexpr size_t kFrameBytes[4] = {24, 20, 4, 1};

WaveFormat G723(DWORD avgBytes, WORD blockAlign) {
    // The extra bytes the field's driver writes: a configuration word and two code words.
    return MakeFormat(kTag, 1, 8000, avgBytes, blockAlign, 0,
                      ExtraBytes().Put16(0x0002).Put32(0xF7329ACE).Put32(0xACDEAEA2).bytes);
}

class G723DriverImpl : public AcmDriver {
  public:
    G723DriverImpl() : AcmDriver(kTag, "Microsoft G.723.1", {G723(800, 24), G723(666, 20)}) {}

    AVCodecID CodecId() const override { return AV_CODEC_ID_G723_1; }
    const char* EncoderName() const override { return "g723_1"; }

    bool CanDecode(const WaveFormat& format) const override {
        return AcmDriver::CanDecode(format) && format.head.nChannels == 1 &&
               format.head.nSamplesPerSec == 8000;
    }

    bool CanEncode(const WaveFormat& format) const override {
        const WORD align = format.head.nBlockAlign;
        return CanDecode(format) && (align == 24 || align == 20) &&
               format.head.nAvgBytesPerSec == align * 1000u / 30u;
    }

    void SetUpEncoder(AVCodecContext* context, AVDictionary**,
                      const WaveFormat& format) const override {
        context->bit_rate = format.head.nBlockAlign == 24 ? 6300 : 5300;
    }

    bool EncoderMatches(const AVCodecContext* context, const WaveFormat&) const override {
        return context->frame_size == static_cast<int>(kFrameSamples);
    }

    PacketSpan NextPacket(const BYTE* data, size_t available, bool final,
                          const WaveFormat&) const override {
        if (available == 0) {
            return {};
        }
        const size_t size = kFrameBytes[data[0] & 3];
        if (available >= size) {
            return {0, size};
        }
        return final ? PacketSpan{available, 0} : PacketSpan{0, 0};
    }

    DWORD FrameSamples(const WaveFormat&) const override { return kFrameSamples; }
    DWORD MaxSourcePacketBytes(const WaveFormat&) const override { return 24; }
};

}  // namespace

const AcmDriver& G723Driver() {
    static const G723DriverImpl driver;
    return driver;
}
