/*
 * Encodes PCM pushed in any amounts into compressed frames of equal size, each stamped with the
 * index of its first real sample. Open settles the format, frame layout and delay, and must
 * succeed before the other calls. Push adds filler at computed positions, Append gathers a cycle
 * of samples, Convert runs them through the codec stream, and CutFrames moves whole frames to a
 * queue that Pop empties from the front. Finish comes once, after the last Push. Filler placement
 * on input and frame numbering on output rest on the same cycle, kept and delay numbers, so they
 * must change together.
 */
#include "apps/tarvo-server/audio_frame_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include "common/compression_type.h"
#include "common/pcm_format.h"
#include "hqm/hqm_messages.h"

namespace {

// Samples in one 2000-byte block of the control's queue.
constexpr uint64_t kBlockSamples = 1000;
// The control's decoder rejects a frame whose PCM it estimates above 20,000 bytes.
constexpr uint64_t kMostDecodedSamples = 10'000;
constexpr size_t kMostFrameAudio = kHQMAudioFrameMaxSize - kHQMAudioFrameHeaderSize;
// Room for one conversion's output, a flush of the codec's delay included.
constexpr DWORD kOutputArea = 65536;

// FALSE ends the enumeration, which leaves the accepted format in the caller's buffer; TRUE asks
// for the next candidate.
BOOL StopAtAccepted(HACMDRIVERID, ACMFORMATDETAILS* details, DWORD_PTR instance, DWORD) {
    const auto* type = reinterpret_cast<const CompressionType*>(instance);
    return AcceptsFormat(*type, *details->pwfx) ? FALSE : TRUE;
}

// The format the control's decoder picks for the code: the first accepted one offered.
bool AcceptedFormat(int code, std::vector<BYTE>* format) {
    const CompressionType* type = FindCompressionType(code);
    DWORD size = 0;
    if (type == nullptr || acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &size) != 0) {
        return false;
    }
    // The enumeration writes its candidates, extra bytes included, into this one buffer, so it is
    // sized for the largest format the codec manager reports.
    format->assign(std::max<DWORD>(size, sizeof(WAVEFORMATEX)), 0);
    auto* wave = reinterpret_cast<WAVEFORMATEX*>(format->data());
    wave->wFormatTag = type->formatTag;
    ACMFORMATDETAILS details{};
    details.cbStruct = sizeof details;
    details.dwFormatTag = type->formatTag;
    details.pwfx = wave;
    details.cbwfx = static_cast<DWORD>(format->size());
    // An enumeration that runs out without a match also reports success, so the format left in the
    // buffer is checked once more.
    return acmFormatEnum(nullptr, &details, StopAtAccepted, reinterpret_cast<DWORD_PTR>(type),
                         ACM_FORMATENUMF_WFORMATTAG) == MMSYSERR_NOERROR &&
           AcceptsFormat(*type, *wave);
}

// Reads a little-endian 16-bit field of the codec's extra bytes. A format too short to hold it
// gives 0, which CodecBlock turns into a failure.
WORD Extra16(const std::vector<BYTE>& format, size_t offset) {
    const size_t at = sizeof(WAVEFORMATEX) + offset;
    return at + 2 <= format.size() ? static_cast<WORD>(format[at] | format[at + 1] << 8) : 0;
}

// Samples and bytes of one codec block of the format.
bool CodecBlock(const std::vector<BYTE>& format, DWORD* samples, DWORD* bytes) {
    const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(format.data());
    switch (wave->wFormatTag) {
        case WAVE_FORMAT_ADPCM:
            *samples = Extra16(format, 0);
            *bytes = wave->nBlockAlign;
            break;
        case WAVE_FORMAT_GSM610:
            *samples = Extra16(format, 0);
            *bytes = wave->nBlockAlign;
            break;
        case WAVE_FORMAT_MSG723:
            *samples = 240;
            *bytes = wave->nBlockAlign;
            break;
        case WAVE_FORMAT_MPEGLAYER3:
            *samples = 576;
            *bytes = Extra16(format, 6);  // the frame size of an unpadded stream
            break;
        default:
            return false;
    }
    return *samples > 0 && *bytes > 0;
}

// K codec blocks per frame: the fewest filler samples per real one within the frame and
// decode limits, the smaller K on a tie.
DWORD ChooseCodecBlocks(DWORD samples, DWORD bytes) {
    // With blocks of 576 samples, K = 1 keeps nothing, K = 2 wastes 152 of 1152, and K = 7 wastes
    // 32 of 4032. K = 14 wastes 64 of 8064, the same share, so 7 stays. The result is 0 when no K
    // fits, and Open then fails.
    DWORD best = 0;
    double bestWaste = 2.0;
    for (DWORD k = 1; k * bytes <= kMostFrameAudio && k * samples <= kMostDecodedSamples; ++k) {
        const uint64_t cycle = uint64_t{k} * samples;
        const uint64_t kept = cycle / kBlockSamples * kBlockSamples;
        if (kept == 0) {
            continue;
        }
        const double waste = static_cast<double>(cycle - kept) / static_cast<double>(cycle);
        // The small margin keeps rounding noise from making an equal share look better and
        // replacing the smaller K.
        if (waste < bestWaste - 1e-9) {
            best = k;
            bestWaste = waste;
        }
    }
    return best;
}

HACMSTREAM OpenStream(const std::vector<BYTE>& format, bool encoding) {
    const auto* coded = reinterpret_cast<const WAVEFORMATEX*>(format.data());
    HACMSTREAM stream = nullptr;
    const MMRESULT result =
        encoding ? acmStreamOpen(&stream, nullptr, &kPcmFormat, coded, nullptr, 0, 0, 0)
                 : acmStreamOpen(&stream, nullptr, coded, &kPcmFormat, nullptr, 0, 0, 0);
    return result == MMSYSERR_NOERROR ? stream : nullptr;
}

// One conversion of `source` appended to `out`.
bool ConvertOnce(HACMSTREAM stream, BYTE* source, DWORD length, DWORD flags,
                 std::vector<BYTE>& area, std::vector<BYTE>* out, DWORD* used) {
    // The output may take at most kOutputArea bytes per call, so one call's input has to encode or
    // decode to no more than that.
    area.resize(kOutputArea);
    ACMSTREAMHEADER header{};
    header.cbStruct = sizeof header;
    header.pbSrc = source;
    header.cbSrcLength = length;
    header.pbDst = area.data();
    header.cbDstLength = kOutputArea;
    if (acmStreamPrepareHeader(stream, &header, 0) != MMSYSERR_NOERROR) {
        return false;
    }
    const bool converted = acmStreamConvert(stream, &header, flags) == MMSYSERR_NOERROR;
    // Unprepared after a failed conversion too, since a prepared header must be released before
    // its buffers are reused or the stream is closed.
    acmStreamUnprepareHeader(stream, &header, 0);
    if (converted) {
        out->insert(out->end(), area.begin(), area.begin() + header.cbDstLengthUsed);
        *used = header.cbSrcLengthUsed;
    }
    return converted;
}

// The codec's delay in samples: a noise burst is encoded and decoded, and the lag at which
// the decoded copy matches it best is the delay.
uint32_t MeasureDelay(const std::vector<BYTE>& format) {
    // The silent lead lets the codec settle before the burst, and the silence after it leaves room
    // for a copy that comes out up to kMostDelay samples late.
    constexpr size_t kLead = 4000;
    constexpr size_t kBurst = 4000;
    constexpr size_t kMostDelay = 4000;
    std::vector<int16_t> signal(kLead + kBurst + kMostDelay + 8000, 0);
    // A fixed seed gives the same burst, and so a repeatable measurement, on each run.
    uint32_t seed = 12345;
    for (size_t i = kLead; i < kLead + kBurst; ++i) {
        seed = seed * 1664525u + 1013904223u;
        signal[i] = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % 8000);
    }
    HACMSTREAM encoder = OpenStream(format, true);
    HACMSTREAM decoder = OpenStream(format, false);
    std::vector<BYTE> encoded;
    std::vector<BYTE> decoded;
    std::vector<BYTE> area;
    DWORD used = 0;
    if (encoder != nullptr && decoder != nullptr) {
        ConvertOnce(encoder, reinterpret_cast<BYTE*>(signal.data()),
                    static_cast<DWORD>(signal.size() * 2), ACM_STREAMCONVERTF_END, area, &encoded,
                    &used);
        ConvertOnce(decoder, encoded.data(), static_cast<DWORD>(encoded.size()),
                    ACM_STREAMCONVERTF_END, area, &decoded, &used);
    }
    if (encoder != nullptr) {
        acmStreamClose(encoder, 0);
    }
    if (decoder != nullptr) {
        acmStreamClose(decoder, 0);
    }
    std::vector<int16_t> pcm(decoded.size() / 2);
    std::memcpy(pcm.data(), decoded.data(), pcm.size() * 2);
    uint32_t bestLag = 0;
    // Starting below zero lets lag 0 win when nothing was decoded: its score of 0 beats -1 and no
    // later 0 beats it, so a failed measurement counts as no delay.
    double bestScore = -1;
    for (size_t lag = 0; lag <= kMostDelay; ++lag) {
        double score = 0;
        for (size_t i = kLead; i < kLead + kBurst && i + lag < pcm.size(); ++i) {
            score += static_cast<double>(signal[i]) * pcm[i + lag];
        }
        if (score > bestScore) {
            bestScore = score;
            bestLag = static_cast<uint32_t>(lag);
        }
    }
    return bestLag;
}

// Holds the lock while measuring, so a second session that needs the same code waits for the
// result instead of measuring again. The code is used as an index and must be 0 to 5; -1 marks a
// slot not yet measured, as 0 is a valid delay.
uint32_t DelayFor(int code, const std::vector<BYTE>& format) {
    static std::mutex lock;
    static std::array<int64_t, 6> measured{-1, -1, -1, -1, -1, -1};
    const std::lock_guard<std::mutex> guard(lock);
    int64_t& delay = measured[static_cast<size_t>(code)];
    if (delay < 0) {
        delay = MeasureDelay(format);
    }
    return static_cast<uint32_t>(delay);
}

}  // namespace

AudioFrameEncoder::~AudioFrameEncoder() {
    if (stream != nullptr) {
        acmStreamClose(stream, 0);
    }
}

bool AudioFrameEncoder::Open(int code, std::string* error) {
    if (!AcceptedFormat(code, &format) || !CodecBlock(format, &codecSamples, &codecBytes)) {
        *error = "compression type code " + std::to_string(code) + " has no encoder here";
        return false;
    }
    // The layout comes before the stream, because a K of 0 means that no frame can be built and
    // there is no reason to open the codec.
    codecBlocks = ChooseCodecBlocks(codecSamples, codecBytes);
    stream = codecBlocks > 0 ? OpenStream(format, true) : nullptr;
    if (stream == nullptr) {
        *error = "the encoder of compression type code " + std::to_string(code) + " does not open";
        return false;
    }
    cycleSamples = uint64_t{codecBlocks} * codecSamples;
    keptSamples = cycleSamples / kBlockSamples * kBlockSamples;
    delay = DelayFor(code, format);
    // Counts the positions the control will play before the first real sample emerges. With a
    // cycle of 4032, 4000 kept and a delay of 500, all 500 count. The sum starts from the member's
    // initial 0, so an encoder is opened only once.
    for (uint64_t t = 0; t < delay; ++t) {
        keptInDelay += t % cycleSamples < keptSamples ? 1 : 0;
    }
    input.reserve(cycleSamples);
    return true;
}

// Kept asks where an input sample will land after the delay. With the same numbers, inputs 0 to
// 3499 are real, 3500 to 3531 are filler because they come out at 4000 to 4031, and real samples
// resume at 3532.
void AudioFrameEncoder::Push(const int16_t* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Filler holds the last sample, so the codec sees no edge that could ring into the
        // real audio next to it.
        while (!Kept(position)) {
            Append(lastSample);
        }
        Append(samples[i]);
        lastSample = samples[i];
        ++realSamples;
    }
}

void AudioFrameEncoder::Finish() {
    // Enough silence behind the last real sample to bring it through the codec's delay.
    for (uint64_t i = 0; i < delay + cycleSamples; ++i) {
        // The extra cycle beyond the delay completes the frame that holds the last real sample,
        // since CutFrames never emits a partial one. These zeros do not count in realSamples.
        Append(0);
    }
    Convert(true);
    // Frames that begin at or past the end of the real audio hold only padding. The cast keeps the
    // comparison signed, as firstSample can be negative.
    while (!ready.empty() && ready.back().firstSample >= static_cast<int64_t>(realSamples)) {
        ready.pop_back();
    }
}

bool AudioFrameEncoder::Pop(EncodedFrame* frame) {
    if (ready.empty()) {
        return false;
    }
    *frame = std::move(ready.front());
    ready.pop_front();
    return true;
}

void AudioFrameEncoder::Append(int16_t sample) {
    input.push_back(sample);
    ++position;
    // One cycle is one frame's worth of samples, so a conversion yields about one frame, less
    // whatever the codec still holds back.
    if (input.size() == cycleSamples) {
        Convert(false);
    }
}

void AudioFrameEncoder::Convert(bool end) {
    DWORD used = 0;
    const DWORD bytes = static_cast<DWORD>(input.size() * sizeof(int16_t));
    // At the end the codec is called even with no input, so that it can flush what it holds.
    if (bytes > 0 || end) {
        ConvertOnce(stream, reinterpret_cast<BYTE*>(input.data()), bytes,
                    end ? ACM_STREAMCONVERTF_END : 0, outputArea, &output, &used);
    }
    // The codec consumes whole blocks; what it left waits for the next conversion.
    const size_t consumed = end ? input.size() : std::min<size_t>(used / 2, input.size());
    input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(consumed));
    CutFrames();
}

void AudioFrameEncoder::CutFrames() {
    const size_t frameBytes = size_t{codecBlocks} * codecBytes;
    size_t taken = 0;
    // Bytes short of a whole frame stay in output and are joined by the next conversion's.
    while (output.size() - taken >= frameBytes) {
        EncodedFrame frame;
        frame.audio.assign(output.begin() + static_cast<std::ptrdiff_t>(taken),
                           output.begin() + static_cast<std::ptrdiff_t>(taken + frameBytes));
        // With 4000 kept and 500 in the delay, the first frame gets -500 and the second 3500,
        // which matches the 3500 real samples Push places in the first frame.
        frame.firstSample =
            static_cast<int64_t>(framesCut * keptSamples) - static_cast<int64_t>(keptInDelay);
        ready.push_back(std::move(frame));
        ++framesCut;
        taken += frameBytes;
    }
    output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(taken));
}
