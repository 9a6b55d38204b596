/*
 * Supplies a recording's samples by index, from a converted WAV file or from the computed sweep.
 * Open decides which: it leaves `samples` null for a recording without a file, and otherwise takes
 * the converted samples from the cache or has Convert make them. Sample then relies on that
 * pointer and on `sampleCount`, so Open comes first; before it the count is 0 and Sample gives
 * silence.
 */
#include "apps/tarvo-server/recording_audio.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>

namespace {

// The generated sweep: 300 Hz rising to 1500 Hz over each 4 s, at a quarter of full scale.
constexpr double kSweepLowHz = 300.0;
constexpr double kSweepHighHz = 1500.0;
constexpr uint64_t kSweepSamples = 4 * kStreamSampleRate;
constexpr double kSweepAmplitude = 8192.0;

// The phase is the integral of the rising frequency, 300 + 300t Hz. Over 4 s that makes 300 * 4 +
// 300 * 16 / 2 = 3600 whole cycles, so the sweep restarts without a jump in the wave.
int16_t SweepSample(uint64_t index) {
    const double t = static_cast<double>(index % kSweepSamples) / kStreamSampleRate;
    const double length = static_cast<double>(kSweepSamples) / kStreamSampleRate;
    const double rise = (kSweepHighHz - kSweepLowHz) / length;
    const double phase = 2.0 * M_PI * (kSweepLowHz * t + rise * t * t / 2.0);
    return static_cast<int16_t>(std::lround(kSweepAmplitude * std::sin(phase)));
}

// One source frame of the WAV data as a mono sample in -32768..32767.
double MonoSample(const unsigned char* frame, const WavInfo& wav) {
    double sum = 0;
    for (unsigned channel = 0; channel < wav.channels; ++channel) {
        // 8-bit WAV samples are unsigned with silence at 128, so 0 becomes -32768 and 255 becomes
        // 32512. 16-bit samples are signed and little-endian.
        if (wav.bitsPerSample == 8) {
            sum += (frame[channel] - 128) * 256.0;
        } else {
            const unsigned char* at = frame + 2 * channel;
            sum += static_cast<int16_t>(at[0] | at[1] << 8);
        }
    }
    return sum / wav.channels;
}

bool Convert(const Recording& recording, std::vector<int16_t>* samples, std::string* error) {
    const WavInfo& wav = recording.wav;
    std::ifstream file(recording.file, std::ios::binary);
    std::vector<unsigned char> data(wav.dataSize);
    file.seekg(static_cast<std::streamoff>(wav.dataOffset));
    // A file that ends before `dataSize` bytes fails here too, since a short read sets the
    // stream's fail state.
    if (!file || !file.read(reinterpret_cast<char*>(data.data()),
                            static_cast<std::streamsize>(data.size()))) {
        *error = "cannot read " + recording.file.string();
        return false;
    }
    const size_t frameBytes = static_cast<size_t>(wav.channels) * wav.bitsPerSample / 8;
    // The division drops an incomplete frame at the end of the data.
    const uint64_t frames = frameBytes == 0 ? 0 : data.size() / frameBytes;
    const uint64_t outputs = frames * kStreamSampleRate / wav.samplesPerSec;
    samples->resize(outputs);
    // Output sample i covers source frames [i * rate / 8000, (i + 1) * rate / 8000): their
    // mean low-passes a higher rate; a lower rate repeats its frames.
    for (uint64_t i = 0; i < outputs; ++i) {
        const uint64_t first = i * wav.samplesPerSec / kStreamSampleRate;
        uint64_t last = (i + 1) * wav.samplesPerSec / kStreamSampleRate;
        // At 44100 Hz output 0 averages frames 0 to 4 and output 1 frames 5 to 10. At 4000 Hz
        // output 0 would cover nothing, so it is given one frame, and outputs 0 and 1 both take
        // frame 0.
        last = std::min(std::max(last, first + 1), frames);
        double sum = 0;
        for (uint64_t f = first; f < last; ++f) {
            sum += MonoSample(&data[f * frameBytes], wav);
        }
        const double mean = last > first ? sum / static_cast<double>(last - first) : 0;
        (*samples)[i] = static_cast<int16_t>(std::lround(std::clamp(mean, -32768.0, 32767.0)));
    }
    return true;
}

// Converted files, shared while some session streams them.
std::mutex cacheLock;
// Weak pointers let the samples go with the last RecordingAudio that uses them; a later Open finds
// the entry expired and converts again.
std::map<std::string, std::weak_ptr<const std::vector<int16_t>>> cache;  // cacheLock

}  // namespace

bool RecordingAudio::Open(const Recording& recording, std::string* error) {
    if (recording.file.empty()) {
        samples = nullptr;
        sampleCount = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(recording.end - recording.start)
                .count() *
            kStreamSampleRate / 1000);
        return true;
    }
    // Held during the conversion as well, so that two sessions opening the same file at once
    // convert it once; opens of other files wait meanwhile.
    const std::lock_guard<std::mutex> guard(cacheLock);
    auto& cached = cache[recording.file.string()];
    samples = cached.lock();
    if (samples == nullptr) {
        auto converted = std::make_shared<std::vector<int16_t>>();
        if (!Convert(recording, converted.get(), error)) {
            return false;
        }
        samples = converted;
        cached = samples;
    }
    sampleCount = samples->size();
    return true;
}

int16_t RecordingAudio::Sample(uint64_t index) const {
    if (index >= sampleCount) {
        return 0;
    }
    return samples != nullptr ? (*samples)[index] : SweepSample(index);
}
