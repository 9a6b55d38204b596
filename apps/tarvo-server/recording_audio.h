#pragma once
// The audio of a recording as the server streams it: 16-bit mono samples at 8000 samples/s.
// A WAV recording is read whole and converted once (mixed to mono, resampled by averaging
// the source samples each output sample covers), and the converted samples are shared by
// every session that streams the same file. A generated recording is a repeating tone sweep
// computed on the fly. Any session thread; the shared cache has its own lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/tarvo-server/recording_catalog.h"

inline constexpr uint32_t kStreamSampleRate = 8000;

class RecordingAudio {
  public:
    // false with a reason when the WAV file cannot be read.
    bool Open(const Recording& recording, std::string* error);

    // Samples of the whole recording.
    uint64_t SampleCount() const { return sampleCount; }

    // Sample `index` of the recording (0 beyond its end).
    int16_t Sample(uint64_t index) const;

  private:
    std::shared_ptr<const std::vector<int16_t>> samples;  // null for a generated recording
    uint64_t sampleCount = 0;
};
