// GSM 6.10 (tag 0x0031) in the Microsoft framing: two 33-byte GSM frames packed into one
// 65-byte block of 320 samples. Offered at 8, 11.025, 22.05 and 44.1 kHz, mono; the codec
// encodes 8 kHz only, the other rates are decoded.

#include "platform/acm/acm_driver.h"

namespace {

constexpr WORD kTag = 0x0031;
constexpr WORD kBlockAlign = 65;
constexpr WORD kSamplesPerBlock = 320;

WaveFormat Gsm(DWORD rate) {
    return MakeFormat(kTag, 1, rate, rate * kBlockAlign / kSamplesPerBlock, kBlockAlign, 0,
                      ExtraBytes().Put16(kSamplesPerBlock).bytes);
}

class GsmDriverImpl : public AcmDriver {
  public:
    GsmDriverImpl()
        : AcmDriver(kTag, "GSM 6.10", {Gsm(8000), Gsm(11025), Gsm(22050), Gsm(44100)}) {}

    AVCodecID CodecId() const override { return AV_CODEC_ID_GSM_MS; }
    const char* EncoderName() const override { return "libgsm_ms"; }

    bool CanDecode(const WaveFormat& format) const override {
        return AcmDriver::CanDecode(format) && format.head.nChannels == 1 &&
               format.head.nBlockAlign == kBlockAlign;
    }

    bool CanEncode(const WaveFormat& format) const override {
        return CanDecode(format) && format.Extra16(0) == kSamplesPerBlock &&
               format.head.nAvgBytesPerSec ==
                   format.head.nSamplesPerSec * kBlockAlign / kSamplesPerBlock;
    }

    bool EncoderMatches(const AVCodecContext* context, const WaveFormat&) const override {
        return context->block_align == kBlockAlign && context->frame_size == kSamplesPerBlock;
    }

    DWORD FrameSamples(const WaveFormat&) const override { return kSamplesPerBlock; }
};

}  // namespace

const AcmDriver& GsmDriver() {
    static const GsmDriverImpl driver;
    return driver;
}
