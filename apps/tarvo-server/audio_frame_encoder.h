#pragma once
// Cuts a recording's PCM into the compressed audio of HQMAudioFrames for one compression
// type code, through one continuous encoding stream of the codec manager (so codec state
// carries across frames). The control decodes each frame on its own and keeps
// only whole 2000-byte blocks (1000 samples) of its PCM, dropping the rest; so a frame
// holds K codec blocks, of which the first B x 1000 decoded samples are real audio and the
// rest is filler that the control drops. K is chosen per codec to waste the least (GSM and
// G.723.1 need no filler at all), and the codec's delay, measured once per code, is allowed
// for so that the filler lands exactly where the control drops samples.
//
// Threads: one encoder belongs to one session thread; the per-code measurement is shared
// and made once under its own lock.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/acm/acm.h"
#include "platform/win_types.h"

struct EncodedFrame {
    std::vector<BYTE> audio;
    // The index among the pushed samples of the first real sample the frame plays; negative
    // when the frame begins with the codec's start-up delay.
    int64_t firstSample;
};

class AudioFrameEncoder {
  public:
    AudioFrameEncoder() = default;
    ~AudioFrameEncoder();
    AudioFrameEncoder(const AudioFrameEncoder&) = delete;
    AudioFrameEncoder& operator=(const AudioFrameEncoder&) = delete;

    // false with a reason when the code has no encoder here (code 3 among them).
    bool Open(int code, std::string* error);

    void Push(const int16_t* samples, size_t count);
    // Pushes out what the codec still holds; later frames beyond the last real sample are
    // not produced.
    void Finish();
    bool Pop(EncodedFrame* frame);

    int CodecBlocksPerFrame() const { return static_cast<int>(codecBlocks); }
    int EngineBlocksPerFrame() const { return static_cast<int>(keptSamples / 1000); }
    uint32_t DelaySamples() const { return delay; }

  private:
    void Append(int16_t sample);
    void Convert(bool end);
    void CutFrames();
    bool Kept(uint64_t position) const { return (position + delay) % cycleSamples < keptSamples; }

    std::vector<BYTE> format;  // the accepted WAVEFORMATEX and its extra bytes
    HACMSTREAM stream = nullptr;
    DWORD codecSamples = 0;  // samples per codec block
    DWORD codecBytes = 0;    // bytes per codec block
    DWORD codecBlocks = 0;   // K: codec blocks per frame
    uint64_t cycleSamples = 0;
    uint64_t keptSamples = 0;  // B x 1000
    uint32_t delay = 0;        // samples from an input sample to its decoded copy
    uint64_t keptInDelay = 0;  // kept output positions inside the delay: no real audio
    uint64_t position = 0;     // samples given to the codec, filler included
    uint64_t realSamples = 0;
    int16_t lastSample = 0;
    uint64_t framesCut = 0;
    std::vector<int16_t> input;
    std::vector<BYTE> output;
    std::vector<BYTE> outputArea;  // one conversion's output
    std::deque<EncodedFrame> ready;
};
