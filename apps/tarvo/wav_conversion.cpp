/*
 * Converts a WAV file to 16-bit mono at 8000 Hz. The whole file is read into memory, its chunks
 * are walked to find the format and the samples, and libswresample mixes and resamples them in one
 * call, followed by one that drains its delay. The result is written behind a fresh 44-byte
 * header. Errors travel as text: an empty string means success, and otherwise the words are meant
 * to follow the file's name.
 */
#include "wav_conversion.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
constexpr int kTargetRate = 8000;

// Copies the bytes because `at` need not be aligned for a direct read. The caller has to make sure
// that they lie inside the vector; the same holds for Dword.
uint16_t Word(const std::vector<char>& bytes, size_t at) {
    uint16_t value = 0;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}

uint32_t Dword(const std::vector<char>& bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

struct WavSource {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    // Points into a buffer owned elsewhere, either the file's bytes or the widened samples, which
    // must outlive its use.
    const char* data = nullptr;
    size_t dataBytes = 0;
};

// The format and samples of a RIFF WAVE file's bytes; empty on success.
std::string ReadWav(const std::vector<char>& bytes, WavSource* wav) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return "not a WAV file";
    }
    bool haveFormat = false;
    // Each pass needs a whole 8-byte chunk header. Unknown chunks are skipped, the order of chunks
    // does not matter, and a repeated chunk replaces the earlier one.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = Dword(bytes, at + 4);
        const size_t body = at + 8;
        // Limits the chunk to what the file holds, so a truncated file, or a header with too large
        // a size, still gives the samples that are there.
        const size_t available = std::min<size_t>(size, bytes.size() - body);
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && available >= 16) {
            wav->tag = Word(bytes, body);
            wav->channels = Word(bytes, body + 2);
            wav->rate = Dword(bytes, body + 4);
            wav->bits = Word(bytes, body + 14);
            // The extensible format keeps the real tag in its sub-format field, so 26 bytes of the
            // chunk are needed to reach its first two bytes.
            if (wav->tag == kFormatExtensible && available >= 26) {
                wav->tag = Word(bytes, body + 24);  // the sub-format GUID's first two bytes
            }
            haveFormat = true;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            wav->data = bytes.data() + body;
            wav->dataBytes = available;
        }
        // RIFF chunks start at even offsets, so an odd size is followed by a padding byte: a body
        // of 5 bytes moves on by 6.
        at = body + size + (size & 1);
    }
    if (!haveFormat || wav->data == nullptr) {
        return "not a WAV file (no format or no data chunk)";
    }
    if (wav->channels == 0 || wav->rate == 0) {
        return "a WAV file with no channels or no sample rate";
    }
    return "";
}

// The libswresample sample format of the file's samples, or AV_SAMPLE_FMT_NONE.
AVSampleFormat SampleFormat(const WavSource& wav) {
    if (wav.tag == kFormatPcm) {
        switch (wav.bits) {
            case 8:
                return AV_SAMPLE_FMT_U8;
            case 16:
                return AV_SAMPLE_FMT_S16;
            case 32:
                return AV_SAMPLE_FMT_S32;
            default:
                return AV_SAMPLE_FMT_NONE;
        }
    }
    if (wav.tag == kFormatFloat) {
        return wav.bits == 32   ? AV_SAMPLE_FMT_FLT
               : wav.bits == 64 ? AV_SAMPLE_FMT_DBL
                                : AV_SAMPLE_FMT_NONE;
    }
    return AV_SAMPLE_FMT_NONE;
}

// 24-bit samples widened to 32-bit ones, which libswresample takes.
std::vector<char> Widen24(const WavSource& wav) {
    std::vector<char> wide(wav.dataBytes / 3 * 4);
    for (size_t i = 0; i < wav.dataBytes / 3; ++i) {
        // The added byte is the lowest one, which scales the sample by 256 and keeps its sign:
        // bytes 56 34 12 become 00 56 34 12, so 0x123456 turns into 0x12345600. Bytes left over
        // after the last whole sample are dropped.
        wide[i * 4] = 0;
        std::memcpy(wide.data() + i * 4 + 1, wav.data + i * 3, 3);
    }
    return wide;
}

void PutWavHeader(std::ofstream& out, uint32_t dataBytes) {
    const auto put32 = [&out](uint32_t value) { out.write(reinterpret_cast<char*>(&value), 4); };
    const auto put16 = [&out](uint16_t value) { out.write(reinterpret_cast<char*>(&value), 2); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 header bytes less 8 is 36. For 8000
    // samples, dataBytes is 16000 and this field 16036.
    put32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(kFormatPcm);
    put16(1);
    put32(kTargetRate);
    // Bytes per second: 8000 frames of one 2-byte sample, 16000. The next field is the size of one
    // frame.
    put32(kTargetRate * 2);
    put16(2);
    put16(16);
    out.write("data", 4);
    put32(dataBytes);
}

}  // namespace

std::string ConvertWavForCapture(const std::string& source, const std::string& target) {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        return "cannot read the file";
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    WavSource wav;
    if (std::string error = ReadWav(bytes, &wav); !error.empty()) {
        return error;
    }
    std::vector<char> widened;
    AVSampleFormat format = SampleFormat(wav);
    // libswresample has no packed 24-bit format, so SampleFormat returned none for this case; it
    // is replaced here before the test below. `widened` is declared outside the block because
    // wav.data points into it from now on.
    if (wav.tag == kFormatPcm && wav.bits == 24) {
        widened = Widen24(wav);
        wav.data = widened.data();
        wav.dataBytes = widened.size();
        wav.bits = 32;
        format = AV_SAMPLE_FMT_S32;
    }
    if (format == AV_SAMPLE_FMT_NONE) {
        return "holds samples of format tag " + std::to_string(wav.tag) + " with " +
               std::to_string(wav.bits) +
               " bits: give a WAV file of PCM (8, 16, 24 or 32 bits) or float samples";
    }

    AVChannelLayout inLayout{};
    // The file's own speaker mask is not read; the layout is the library's default for the channel
    // count.
    av_channel_layout_default(&inLayout, wav.channels);
    AVChannelLayout outLayout = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* context = nullptr;
    if (swr_alloc_set_opts2(&context, &outLayout, AV_SAMPLE_FMT_S16, kTargetRate, &inLayout, format,
                            static_cast<int>(wav.rate), 0, nullptr) < 0 ||
        swr_init(context) < 0) {
        swr_free(&context);
        av_channel_layout_uninit(&inLayout);
        return "cannot convert its " + std::to_string(wav.channels) + " channels at " +
               std::to_string(wav.rate) + " Hz";
    }
    const int frameBytes = av_get_bytes_per_sample(format) * wav.channels;
    // A frame holds one sample of each channel, 4 bytes for 16-bit stereo. An incomplete last
    // frame is dropped: 1001 bytes give 250 frames.
    const int inFrames = static_cast<int>(wav.dataBytes / static_cast<size_t>(frameBytes));
    // One second more than the library's estimate, which leaves room for the samples that the
    // draining call adds.
    std::vector<int16_t> samples(static_cast<size_t>(swr_get_out_samples(context, inFrames)) +
                                 kTargetRate);
    const auto* input = reinterpret_cast<const uint8_t*>(wav.data);
    auto* output = reinterpret_cast<uint8_t*>(samples.data());
    int made = swr_convert(context, &output, static_cast<int>(samples.size()), &input, inFrames);
    if (made >= 0) {
        // The pointer counts bytes while `made` counts 16-bit samples, hence the factor 2.
        uint8_t* rest = output + made * 2;
        const int flushed =
            swr_convert(context, &rest, static_cast<int>(samples.size()) - made, nullptr, 0);
        made = flushed < 0 ? flushed : made + flushed;
    }
    swr_free(&context);
    av_channel_layout_uninit(&inLayout);
    // Covers a failed conversion as well as a data chunk without a whole frame, so the target is
    // not written in either case.
    if (made <= 0) {
        return "holds no samples that could be converted";
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    PutWavHeader(out, static_cast<uint32_t>(made) * 2);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(made) * 2);
    return out ? "" : "cannot write the converted file " + target;
}
