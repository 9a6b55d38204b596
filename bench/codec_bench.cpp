// One minute of audio of each compression type code, decoded through CAudioDecoder and the
// same packets through bare libavcodec (one context for the whole minute), and encoded in
// 120 ms capture blocks through CAudioEncoder and through bare libavcodec (one context per
// block, as the encoder's design asks). Prints the ratio of each pair at the end.
//
//   build/bench/codec_bench --benchmark_min_time=1
//
// WMA is measured at 24 kbit/s through the codec manager's stream, since no encoder here
// makes the 8 kbit/s WMA that code 3 selects.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/compression_type.h"
#include "common/global_memory.h"
#include "common/pcm_format.h"
#include "platform/acm/acm.h"
#include "playback/audio_decoder.h"
#include "talkback/audio_encoder.h"

namespace {

// Times the same minute of synthetic speech-like audio through the project's codec classes and
// through bare libavcodec, then prints the ratio of each pair. Each row of kCases names a
// compression code, the codec manager format to look up and the libavcodec encoder that makes its
// test data. OfferedFormat finds the format description, Encode makes packets from it, and
// CodedFor keeps them so that both decoders read the same bytes. The encode pair starts from the
// raw signal instead. main registers the runs under paired names, and RatioReporter stores their
// times under those names for the closing table.
constexpr int kRate = 8000;
constexpr int kSeconds = 60;
// In bytes: 960 samples of 2 bytes, 120 ms at 8000 Hz. The minute is 960000 bytes, so it splits
// into exactly 500 blocks with nothing left over.
constexpr DWORD kCaptureBlock = 1920;

using Bytes = std::vector<uint8_t>;

// A voice-like test signal: two drifting tones and a little noise.
Bytes Minute() {
    Bytes pcm(kRate * kSeconds * 2);
    uint32_t noise = 1;
    for (int i = 0; i < kRate * kSeconds; ++i) {
        // Unsigned arithmetic wraps by definition, and the seed is fixed, so every call yields the
        // same signal and the paired runs encode equal input.
        noise = noise * 1664525 + 1013904223;
        const double t = static_cast<double>(i) / kRate;
        // The top 12 bits of the noise less 2048 give -2048 to 2047. With the tones at 6000 and
        // 3000 the sum stays within about ±11048, well inside 16 bits, so the cast below cannot
        // overflow.
        const double value = 6000 * std::sin(2 * M_PI * (300 + 50 * std::sin(t)) * t) +
                             3000 * std::sin(2 * M_PI * 1170 * t) + static_cast<int>(noise >> 20) -
                             2048;
        const int16_t sample = static_cast<int16_t>(value);
        std::memcpy(&pcm[2 * i], &sample, 2);
    }
    return pcm;
}

// One encoded minute in two groupings of the same bytes: DecodeBare feeds single packets,
// DecodeTarvo the larger frames.
struct Coded {
    Bytes format;                // the source format description
    std::vector<Bytes> packets;  // codec packets
    std::vector<Bytes> frames;   // packets grouped as the server sends them (about 250 ms)
};

// Borrows the vector's storage: the vector must outlive the pointer and must not be resized while
// it is in use.
const WAVEFORMATEX* Head(const Bytes& format) {
    return reinterpret_cast<const WAVEFORMATEX*>(format.data());
}

// Enumeration callback: TRUE asks for the next format, FALSE ends the search. `instance` carries a
// pair whose first half is the wanted byte rate and whose second half receives the description.
BOOL TakeFirstMatch(HACMDRIVERID, ACMFORMATDETAILS* details, DWORD_PTR instance, DWORD) {
    auto* wanted = reinterpret_cast<std::pair<DWORD, Bytes>*>(instance);
    if (details->pwfx->nChannels != 1 || details->pwfx->nSamplesPerSec != kRate ||
        details->pwfx->nAvgBytesPerSec != wanted->first) {
        return TRUE;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(details->pwfx);
    // Copies the header together with the cbSize codec-specific bytes behind it, since the
    // enumeration's buffer is a local of OfferedFormat.
    wanted->second.assign(bytes, bytes + sizeof(WAVEFORMATEX) + details->pwfx->cbSize);
    return FALSE;
}

// Gives the first mono 8000 Hz format of the tag with this byte rate, or an empty vector when none
// matches.
Bytes OfferedFormat(WORD tag, DWORD avgBytes) {
    std::pair<DWORD, Bytes> wanted{avgBytes, {}};
    alignas(8) uint8_t buffer[64] = {};
    ACMFORMATDETAILS details{};
    details.cbStruct = sizeof(details);
    details.dwFormatTag = tag;
    details.pwfx = reinterpret_cast<WAVEFORMATEX*>(buffer);
    // ACM_FORMATENUMF_WFORMATTAG restricts the enumeration to the tag found in this field, so it
    // must be set before the call.
    details.pwfx->wFormatTag = tag;
    details.cbwfx = sizeof(buffer);
    acmFormatEnum(nullptr, &details, TakeFirstMatch, reinterpret_cast<DWORD_PTR>(&wanted),
                  ACM_FORMATENUMF_WFORMATTAG);
    return wanted.second;
}

// Opens an encoder for the format: the bit rate it carries (G.723.1's 24-byte frames are
// 6300 bit/s), the ADPCM block size, the encoder's first sample layout.
void SetUpEncoder(AVCodecContext* context, const AVCodec* codec, const WAVEFORMATEX* head) {
    // 24 bytes every 30 ms come to 800 bytes/s, or 6400 bit/s, while the G.723.1 encoder knows
    // this mode by its nominal 6300. The other formats convert directly: 1625 bytes/s for code 4
    // gives 13000 bit/s.
    context->bit_rate = head->wFormatTag == 0x0042 ? 6300 : head->nAvgBytesPerSec * 8;
    context->sample_fmt = codec->sample_fmts[0];
    AVDictionary* options = nullptr;
    // An encoder without a block_size option leaves the entry in the dictionary and still opens.
    // What remains there is the caller's to free.
    av_dict_set_int(&options, "block_size", head->nBlockAlign, 0);
    const int result = avcodec_open2(context, codec, &options);
    av_dict_free(&options);
    if (result < 0) {
        // Ends the whole benchmark, so callers can use the context without checking it.
        std::fprintf(stderr, "%s does not open\n", codec->name);
        std::exit(1);
    }
}

// The minute encoded by libavcodec directly, packet by packet.
Coded Encode(const Bytes& format, const char* encoder, size_t packetsPerFrame) {
    const Bytes pcm = Minute();
    Coded coded{format, {}, {}};
    const WAVEFORMATEX* head = Head(format);
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = kRate;
    av_channel_layout_default(&context->ch_layout, 1);
    SetUpEncoder(context, codec, head);
    AVFrame* frame = av_frame_alloc();
    // frame_size is set by the encoder when it opens, so SetUpEncoder has to come first.
    frame->nb_samples = context->frame_size;
    frame->format = context->sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    // One frame may yield no packet or several, so this reads until the encoder wants more input
    // or reports its end.
    auto drain = [&] {
        while (avcodec_receive_packet(context, packet) == 0) {
            coded.packets.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    };
    const int frameSamples = context->frame_size;
    // Steps by whole frames; samples at the end that do not fill one are dropped.
    for (size_t at = 0; at + frameSamples * 2 <= pcm.size(); at += frameSamples * 2) {
        // The encoder may still hold a reference to the buffer sent last time. This gives the
        // frame a buffer of its own before the samples are overwritten.
        av_frame_make_writable(frame);
        for (int i = 0; i < frameSamples; ++i) {
            int16_t sample;
            std::memcpy(&sample, &pcm[at + 2 * i], 2);
            if (frame->format == AV_SAMPLE_FMT_FLTP) {
                reinterpret_cast<float*>(frame->data[0])[i] = sample / 32768.0f;
            } else if (frame->format == AV_SAMPLE_FMT_S32P) {
                // Moves the 16 bits into the upper half of the 32-bit sample; -32768 becomes
                // exactly the smallest int32_t, so nothing overflows.
                reinterpret_cast<int32_t*>(frame->data[0])[i] = sample * 65536;
            } else {
                reinterpret_cast<int16_t*>(frame->data[0])[i] = sample;
            }
        }
        avcodec_send_frame(context, frame);
        drain();
    }
    // Encoders with delay hold back samples. A null frame makes them hand out the rest, after
    // which the context takes no more input.
    if ((codec->capabilities & AV_CODEC_CAP_DELAY) != 0) {
        avcodec_send_frame(context, nullptr);
        drain();
    }
    // The last group may be shorter. For G.723.1, 2000 packets of 30 ms in groups of 8 make 250
    // frames of 240 ms.
    for (size_t at = 0; at < coded.packets.size(); at += packetsPerFrame) {
        Bytes grouped;
        for (size_t i = at; i < std::min(coded.packets.size(), at + packetsPerFrame); ++i) {
            grouped.insert(grouped.end(), coded.packets[i].begin(), coded.packets[i].end());
        }
        coded.frames.push_back(std::move(grouped));
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return coded;
}

// code is the project's compression type, tag and avgBytes pick the format in OfferedFormat, and
// packetsPerFrame sets the grouping in Encode.
struct Case {
    int code;
    WORD tag;
    DWORD avgBytes;
    const char* encoder;
    size_t packetsPerFrame;
};

const Case kCases[] = {
    {1, 0x0002, 4096, "adpcm_ms", 4}, {2, 0x0055, 1000, "libmp3lame", 4},
    {3, 0x0161, 3000, "wmav2", 4},    {4, 0x0031, 1625, "libgsm_ms", 6},
    {5, 0x0042, 800, "g723_1", 8},
};

// Encodes on first use and keeps the result for the process, keyed by code alone, so codes in
// kCases must be unique. References into a std::map stay valid as others are added. Callers fetch
// the data before their timing loop, which keeps the encoding out of the measured time.
const Coded& CodedFor(const Case& c) {
    static std::map<int, Coded> coded;
    auto found = coded.find(c.code);
    if (found == coded.end()) {
        found = coded
                    .emplace(c.code,
                             Encode(OfferedFormat(c.tag, c.avgBytes), c.encoder, c.packetsPerFrame))
                    .first;
    }
    return found->second;
}

// Through the decoder that the queue owns; code 3 through the manager's stream alone.
void DecodeTarvo(benchmark::State& state, const Case& c) {
    const Coded& coded = CodedFor(c);
    CAudioDecoder decoder;
    decoder.SetDestFormat(&kPcmFormat);
    if (c.code != 3) {
        decoder.SelectSource(c.code);
    } else {
        // Fills in the decoder's stream and flag by hand, in place of SelectSource, so that the
        // Decode loop below is the same for all codes.
        decoder.Close();
        acmStreamOpen(&decoder.stream, nullptr, Head(coded.format), &kPcmFormat, nullptr, 0, 0, 0);
        decoder.streamOpen = decoder.stream != nullptr;
    }
    if (!decoder.streamOpen) {
        state.SkipWithError("no stream");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        // Starts again on each pass, so the counter describes one minute however many passes are
        // run.
        bytes = 0;
        for (const Bytes& frame : coded.frames) {
            BYTE* pcm = nullptr;
            DWORD length = 0;
            // A frame that fails adds nothing and does not stop the run; it shows as pcm_seconds
            // below its expected value. Each decoded buffer belongs to the caller, and releasing
            // it is part of the measured time.
            if (decoder.Decode(frame.data(), static_cast<DWORD>(frame.size()), &pcm, &length)) {
                bytes += length;
                ReleaseGlobalBuffer(pcm);
            }
        }
    }
    decoder.Close();
    // 16000 bytes make a second, so a full decode reports about 60. Compare it with the bare run's
    // counter before trusting a ratio.
    state.counters["pcm_seconds"] = static_cast<double>(bytes) / (kRate * 2);
}

// The same packets through one libavcodec context, converted to 16-bit PCM.
void DecodeBare(benchmark::State& state, const Case& c) {
    const Coded& coded = CodedFor(c);
    const WAVEFORMATEX* head = Head(coded.format);
    const AVCodec* codec = avcodec_find_decoder(c.code == 1   ? AV_CODEC_ID_ADPCM_MS
                                                : c.code == 2 ? AV_CODEC_ID_MP3
                                                : c.code == 3 ? AV_CODEC_ID_WMAV2
                                                : c.code == 4 ? AV_CODEC_ID_GSM_MS
                                                              : AV_CODEC_ID_G723_1);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = kRate;
    av_channel_layout_default(&context->ch_layout, 1);
    context->block_align = head->nBlockAlign;
    context->bit_rate = static_cast<int64_t>(head->nAvgBytesPerSec) * 8;
    // avcodec_free_context frees extradata with av_free, so it must come from libavcodec's own
    // allocator. The 64 extra zero bytes are the padding that its bit readers may run into.
    context->extradata = static_cast<uint8_t*>(av_mallocz(head->cbSize + 64));
    std::memcpy(context->extradata, coded.format.data() + sizeof(WAVEFORMATEX), head->cbSize);
    context->extradata_size = head->cbSize;
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<Bytes> padded;
    for (const Bytes& each : coded.packets) {
        padded.push_back(each);
        // Decoders may read past a packet's end, so each copy gets zeroed padding. This is done
        // ahead of the timing loop, and packet->size below still gives the unpadded length.
        padded.back().resize(each.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    }
    std::vector<int16_t> pcm(4096);
    size_t samples = 0;
    for (auto _ : state) {
        samples = 0;
        for (size_t i = 0; i < padded.size(); ++i) {
            packet->data = padded[i].data();
            packet->size = static_cast<int>(coded.packets[i].size());
            // The packet has no reference-counted buffer; its data stays owned by `padded`. The
            // context is not drained between passes, because a drained decoder refuses further
            // packets until it is flushed.
            avcodec_send_packet(context, packet);
            while (avcodec_receive_frame(context, frame) == 0) {
                pcm.resize(std::max<size_t>(pcm.size(), frame->nb_samples));
                for (int s = 0; s < frame->nb_samples; ++s) {
                    if (frame->format == AV_SAMPLE_FMT_FLTP || frame->format == AV_SAMPLE_FMT_FLT) {
                        const long value =
                            std::lrintf(reinterpret_cast<float*>(frame->data[0])[s] * 32768.0f);
                        // Full scale 1.0 becomes 32768, one more than int16_t holds, hence the
                        // clamp to 32767.
                        pcm[s] = static_cast<int16_t>(std::clamp(value, -32768L, 32767L));
                    } else {
                        pcm[s] = reinterpret_cast<int16_t*>(frame->data[0])[s];
                    }
                }
                // Makes the converted samples count as used, so the compiler cannot drop the
                // conversion from the measured loop.
                benchmark::DoNotOptimize(pcm.data());
                samples += frame->nb_samples;
                av_frame_unref(frame);
            }
        }
    }
    state.counters["pcm_seconds"] = static_cast<double>(samples) / kRate;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
}

void EncodeTarvo(benchmark::State& state, const Case& c) {
    const Bytes pcm = Minute();
    CAudioEncoder encoder;
    encoder.SetSourceFormat(kPcmFormat);
    encoder.SelectFormat(c.code);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        // Offers the encoder 500 separate blocks, and EncodeBare below cuts the signal in the same
        // way. A block that fails to encode is left out of coded_bytes.
        for (size_t at = 0; at + kCaptureBlock <= pcm.size(); at += kCaptureBlock) {
            BYTE* coded = nullptr;
            DWORD length = 0;
            if (encoder.Encode(&pcm[at], kCaptureBlock, &coded, &length)) {
                bytes += length;
                ReleaseGlobalBuffer(coded);
            }
        }
    }
    state.counters["coded_bytes"] = static_cast<double>(bytes);
}

// One context per capture block, as the encoder does: open, frames, flush, close.
void EncodeBare(benchmark::State& state, const Case& c) {
    const Bytes pcm = Minute();
    const Bytes format = OfferedFormat(c.tag, c.avgBytes);
    const WAVEFORMATEX* head = Head(format);
    const AVCodec* codec = avcodec_find_encoder_by_name(c.encoder);
    AVPacket* packet = av_packet_alloc();
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (size_t at = 0; at + kCaptureBlock <= pcm.size(); at += kCaptureBlock) {
            // Opening and closing the context lies inside the timed loop on purpose: it is part of
            // the cost per block being compared.
            AVCodecContext* context = avcodec_alloc_context3(codec);
            context->sample_rate = kRate;
            av_channel_layout_default(&context->ch_layout, 1);
            SetUpEncoder(context, codec, head);
            AVFrame* frame = av_frame_alloc();
            frame->nb_samples = context->frame_size;
            frame->format = context->sample_fmt;
            av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
            av_frame_get_buffer(frame, 0);
            const DWORD frameBytes = static_cast<DWORD>(context->frame_size) * 2;
            // Rounds up to whole frames. A GSM frame of 320 samples is 640 bytes, so a block holds
            // exactly 3; an MP3 frame of 576 samples is 1152 bytes, so the second frame has 384
            // real samples and 192 zeros.
            for (DWORD offset = 0; offset < kCaptureBlock; offset += frameBytes) {
                av_frame_make_writable(frame);
                for (int i = 0; i < context->frame_size; ++i) {
                    int16_t sample = 0;
                    if (offset + 2 * i < kCaptureBlock) {
                        std::memcpy(&sample, &pcm[at + offset + 2 * i], 2);
                    }
                    // Encode has a float branch as well; here none is needed, since main registers
                    // no encode run for code 3, whose wmav2 encoder is the one taking floats.
                    if (frame->format == AV_SAMPLE_FMT_S32P) {
                        reinterpret_cast<int32_t*>(frame->data[0])[i] = sample * 65536;
                    } else {
                        reinterpret_cast<int16_t*>(frame->data[0])[i] = sample;
                    }
                }
                avcodec_send_frame(context, frame);
                while (avcodec_receive_packet(context, packet) == 0) {
                    bytes += packet->size;
                    av_packet_unref(packet);
                }
            }
            // Without this flush, samples held back by a delaying encoder would be lost at the end
            // of every block.
            if ((codec->capabilities & AV_CODEC_CAP_DELAY) != 0) {
                avcodec_send_frame(context, nullptr);
                while (avcodec_receive_packet(context, packet) == 0) {
                    bytes += packet->size;
                    av_packet_unref(packet);
                }
            }
            av_frame_free(&frame);
            avcodec_free_context(&context);
        }
    }
    state.counters["coded_bytes"] = static_cast<double>(bytes);
    av_packet_free(&packet);
}

// Keeps each run's time so that the pairs can be compared after all have run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}  // no colour: the output goes to files
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Skips failed runs and the mean, median and deviation rows. With repetitions, each
            // run overwrites the one before, so the last one counts.
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }
    // Keyed by full benchmark name, in the unit the run was registered with; all are registered in
    // milliseconds, so the values can be divided directly.
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases) {
        const std::string code = std::to_string(c.code);
        // The name is also the key for the lookup after the runs: the "Decode/Tarvo/" and
        // "Decode/Bare/" prefixes must match the strings built there.
        benchmark::RegisterBenchmark(("Decode/Tarvo/" + code).c_str(), DecodeTarvo, c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Decode/Bare/" + code).c_str(), DecodeBare, c)
            ->Unit(benchmark::kMillisecond);
        if (c.code != 3) {  // CAudioEncoder's code 3 format does not encode anywhere
            benchmark::RegisterBenchmark(("Encode/Tarvo/" + code).c_str(), EncodeTarvo, c)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("Encode/Bare/" + code).c_str(), EncodeBare, c)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nOne minute of audio, Tarvo time / bare libavcodec time:\n");
    for (const char* kind : {"Decode", "Encode"}) {
        for (const Case& c : kCases) {
            const std::string code = std::to_string(c.code);
            const auto ours = reporter.times.find(std::string(kind) + "/Tarvo/" + code);
            const auto bare = reporter.times.find(std::string(kind) + "/Bare/" + code);
            // A pair is printed only when both halves have a time. Code 3 has no encode runs, and
            // a filter or a failed run can remove others.
            if (ours != reporter.times.end() && bare != reporter.times.end()) {
                // A ratio above 1 means that the project's path took longer: 12 ms against 10 ms
                // prints 1.20.
                std::printf("  %s code %d: %.3f ms / %.3f ms = %.2f\n", kind, c.code, ours->second,
                            bare->second, ours->second / bare->second);
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
