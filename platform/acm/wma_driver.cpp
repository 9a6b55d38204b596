// Windows Media Audio version 2 (tag 0x0161). One block (a superframe) carries on average
// one frame of 512, 1024 or 2048 samples, by sample rate. The extra bytes: samples per
// block, the encoder options (1: exponents coded by variable-length codes, no bit
// reservoir, fixed block length, which is what the codec writes) and the superblock size.
// Offered highest bit rate first. The codec encodes 24 kbit/s and above only, so the
// 8 kbit/s formats (1000 bytes/s) are decoded but fail to open for encoding.

#include "platform/acm/acm_driver.h"

namespace {

constexpr WORD kTag = 0x0161;
constexpr WORD kEncodeOptions = 0x0001;

DWORD FrameLength(DWORD rate) {
    return rate <= 16000 ? 512 : rate <= 22050 ? 1024 : 2048;
}

// The codec's own block size for a bit rate: the bytes of one frame's worth of time.
WORD BlockAlign(DWORD avgBytes, DWORD rate) {
    return static_cast<WORD>(static_cast<uint64_t>(avgBytes) * FrameLength(rate) / rate);
}

WaveFormat Wma(DWORD rate, WORD channels, DWORD avgBytes) {
    return MakeFormat(kTag, channels, rate, avgBytes, BlockAlign(avgBytes, rate), 16,
                      ExtraBytes().Put32(FrameLength(rate)).Put16(kEncodeOptions).Put32(0).bytes);
}

class WmaDriverImpl : public AcmDriver {
  public:
    WmaDriverImpl()
        : AcmDriver(
              kTag, "Windows Media Audio",
              {Wma(44100, 2, 16000), Wma(22050, 1, 2500), Wma(16000, 1, 2000), Wma(8000, 1, 3000),
               Wma(11025, 1, 1000), Wma(8000, 2, 1000), Wma(8000, 1, 1000)}) {}

    AVCodecID CodecId() const override { return AV_CODEC_ID_WMAV2; }
    const char* EncoderName() const override { return "wmav2"; }

    bool CanEncode(const WaveFormat& format) const override {
        return CanDecode(format) &&
               format.head.nBlockAlign ==
                   BlockAlign(format.head.nAvgBytesPerSec, format.head.nSamplesPerSec) &&
               format.Extra16(4) == kEncodeOptions;
    }

    bool EncoderMatches(const AVCodecContext* context, const WaveFormat& format) const override {
        return context->block_align == format.head.nBlockAlign &&
               static_cast<DWORD>(context->frame_size) == FrameSamples(format) &&
               context->extradata_size >= 6 &&
               (context->extradata[4] | context->extradata[5] << 8) == kEncodeOptions;
    }

    DWORD FrameSamples(const WaveFormat& format) const override {
        return FrameLength(format.head.nSamplesPerSec);
    }

    DWORD DelayFrames(const WaveFormat&) const override { return 1; }

    // A superframe may carry more than one frame; one frame more than the average covers it.
    DWORD DecodedBytesFor(DWORD sourceBytes, const WaveFormat& format) const override {
        return AcmDriver::DecodedBytesFor(sourceBytes, format) +
               FrameSamples(format) * 2 * format.head.nChannels;
    }
};

}  // namespace

const AcmDriver& WmaDriver() {
    static const WmaDriverImpl driver;
    return driver;
}
