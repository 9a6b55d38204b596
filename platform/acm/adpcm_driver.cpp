// Microsoft ADPCM (tag 0x0002): 4 bits per sample in blocks of a 7-byte header per channel
// and nibbles, with the standard table of seven predictor coefficient pairs in the format's
// extra bytes. Offered highest quality first: 44.1, 22.05, 11.025 and 8 kHz, stereo before
// mono at each rate, with the block sizes the field's drivers use (256 bytes per channel
// up to 11 kHz).

#include "platform/acm/acm_driver.h"

namespace {

constexpr WORD kTag = 0x0002;
constexpr WORD kCoefficientCount = 7;
constexpr short kCoefficients[kCoefficientCount][2] = {{256, 0}, {512, -256}, {0, 0},     {192, 64},
                                                       {240, 0}, {460, -208}, {392, -232}};
// Two 16-bit words (samples per block, pair count) and seven pairs of two words: 32 bytes.
constexpr size_t kExtraBytes = 4 + 4 * kCoefficientCount;

// Each byte after the headers holds two nibbles, shared among the channels, and each header itself
// carries two more samples. A mono block of 256 gives 249 * 2 + 2 = 500. The block must be larger
// than its headers, or the unsigned subtraction wraps; CanDecode checks that.
DWORD SamplesPerBlock(WORD blockAlign, WORD channels) {
    return (blockAlign - 7u * channels) * 2u / channels + 2u;
}

std::vector<BYTE> StandardExtra(WORD blockAlign, WORD channels) {
    ExtraBytes extra;
    extra.Put16(static_cast<WORD>(SamplesPerBlock(blockAlign, channels))).Put16(kCoefficientCount);
    for (const auto& pair : kCoefficients) {
        extra.Put16(static_cast<WORD>(pair[0])).Put16(static_cast<WORD>(pair[1]));
    }
    return extra.bytes;
}

// Scaling the block by the channel count keeps the samples per block equal for mono and stereo. At
// 8000 Hz mono with 256 bytes, the byte rate is 8000 * 256 / 500 = 4096.
WaveFormat Adpcm(DWORD rate, WORD channels, WORD blockAlignPerChannel) {
    const WORD blockAlign = static_cast<WORD>(blockAlignPerChannel * channels);
    const DWORD avgBytes = rate * blockAlign / SamplesPerBlock(blockAlign, channels);
    return MakeFormat(kTag, channels, rate, avgBytes, blockAlign, 4,
                      StandardExtra(blockAlign, channels));
}

class AdpcmDriverImpl : public AcmDriver {
  public:
    AdpcmDriverImpl()
        : AcmDriver(kTag, "Microsoft ADPCM",
                    {Adpcm(44100, 2, 1024), Adpcm(44100, 1, 1024), Adpcm(22050, 2, 512),
                     Adpcm(22050, 1, 512), Adpcm(11025, 2, 256), Adpcm(11025, 1, 256),
                     Adpcm(8000, 2, 256), Adpcm(8000, 1, 256)}) {}

    AVCodecID CodecId() const override { return AV_CODEC_ID_ADPCM_MS; }
    const char* EncoderName() const override { return "adpcm_ms"; }

    bool CanDecode(const WaveFormat& format) const override {
        return AcmDriver::CanDecode(format) && format.head.nBlockAlign > 7u * format.head.nChannels;
    }

    bool CanEncode(const WaveFormat& format) const override {
        const WAVEFORMATEX& head = format.head;
        // CanDecode comes first because it rules out zero channels and blocks no larger than their
        // headers, which the arithmetic below relies on. The remainder test refuses data bytes
        // that do not split evenly: a stereo block of 513 leaves 499.
        if (!CanDecode(format) || head.wBitsPerSample != 4 || format.extra.size() < kExtraBytes ||
            head.nBlockAlign < 32 || head.nBlockAlign > 8192 ||
            (head.nBlockAlign - 7u * head.nChannels) % head.nChannels != 0) {
            return false;
        }
        const DWORD samplesPerBlock = SamplesPerBlock(head.nBlockAlign, head.nChannels);
        const std::vector<BYTE> standard = StandardExtra(head.nBlockAlign, head.nChannels);
        // The byte rate must equal the same truncated quotient that Adpcm computes, so the offered
        // formats pass. Only the first 32 extra bytes are compared; longer extra data is accepted.
        return head.nAvgBytesPerSec == head.nSamplesPerSec * head.nBlockAlign / samplesPerBlock &&
               std::equal(standard.begin(), standard.end(), format.extra.begin());
    }

    void SetUpEncoder(AVCodecContext*, AVDictionary** options,
                      const WaveFormat& format) const override {
        av_dict_set_int(options, "block_size", format.head.nBlockAlign, 0);
    }

    // Runs after the codec is open, when the encoder has settled its block size, frame size and
    // coefficient table. CanEncode must have accepted the format before, since this reads 32 bytes
    // of its extra data unchecked.
    bool EncoderMatches(const AVCodecContext* context, const WaveFormat& format) const override {
        return context->block_align == format.head.nBlockAlign &&
               static_cast<DWORD>(context->frame_size) == FrameSamples(format) &&
               context->extradata_size >= static_cast<int>(kExtraBytes) &&
               std::equal(format.extra.begin(), format.extra.begin() + kExtraBytes,
                          context->extradata);
    }

    PacketSpan NextPacket(const BYTE* data, size_t available, bool final,
                          const WaveFormat& format) const override {
        // A short last block still holds whole samples after its headers.
        if (final && available < format.head.nBlockAlign &&
            available > 7u * format.head.nChannels) {
            // With mono blocks of 256, a final run of 100 bytes goes out as one packet, while 7
            // bytes or fewer are only a header and fall through to the base class, which drops
            // them.
            return {0, available};
        }
        return AcmDriver::NextPacket(data, available, final, format);
    }

    DWORD FrameSamples(const WaveFormat& format) const override {
        return SamplesPerBlock(format.head.nBlockAlign, format.head.nChannels);
    }
};

}  // namespace

const AcmDriver& AdpcmDriver() {
    static const AdpcmDriverImpl driver;
    return driver;
}
