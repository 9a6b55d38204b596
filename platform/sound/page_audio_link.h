#pragma once
// CPageAudioLink: the audio of the `page` sound devices, carried to and from a web page as
// binary frames. The output device hands it each block it plays; the link frames the blocks
// and gives them to the sink its owner installed (the web bridge sends them over the page's
// WebSocket). The owner gives it the page's microphone frames; the capture device takes their
// samples from a small jitter buffer. platform/ knows nothing of the transport: the sink is a
// callable that takes one frame's bytes.
//
// Frame layout (all fields little-endian; web/page/tarvo_audio.js reads and writes the same):
//   to the page, played audio:  u8 type 1, u8 channels, u16 bits per sample, u32 frames per
//                               second, u32 the block's first frame counted from the device's
//                               opening (wraps), u32 0; then the PCM samples (interleaved)
//   to the page, stretch ended: u8 type 2, 15 bytes 0 (the device stopped: what the page
//                               holds plays out, and running dry then is no underrun)
//   from the page, microphone:  u8 type 3, u8 1 (channels), u16 16, u32 8000, u32 the first
//                               frame counted by the page (wraps), u32 0; then 16-bit mono
//                               8000 Hz samples
//
// Threads: the sound clock's thread (Played, Ended, TakeCaptured, under the ring's lock),
// the owner's thread (SetSink, Receive), any thread (the counters). `lock` guards `sink`,
// `pending`, `captured`, `priming` and the frame counters.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sound/sound_stream.h"

inline constexpr uint8_t kPageFramePlayed = 1;
inline constexpr uint8_t kPageFrameEnded = 2;
inline constexpr uint8_t kPageFrameMicrophone = 3;
inline constexpr size_t kPageFrameHeaderBytes = 16;

class CPageAudioLink {
  public:
    using Sink = std::function<void(std::string frame)>;

    // A sink that is set stays until SetSink({}): the owner clears it before it goes.
    void SetSink(Sink newSink);

    // Output: `bytes` bytes of PCM in `format`, played now. Blocks are sent about every 20 ms.
    void Played(const WAVEFORMATEX& format, const BYTE* data, size_t bytes);
    // Output: the stretch ended; what is held goes out, then a stretch-ended frame.
    void OutputEnded();

    // A microphone frame from the page; FALSE when it is not one (wrong layout or format).
    bool Receive(const BYTE* frame, size_t bytes);
    // Capture: a stretch begins; what the page sent before it is dropped.
    void CaptureBegan();
    // Capture: fills `frames` 16-bit mono frames. Until the jitter buffer holds its margin,
    // and when it runs dry, silence (an underrun); beyond its longest, the oldest are dropped.
    void TakeCaptured(BYTE* data, DWORD frames);

    uint64_t CaptureUnderruns() const;
    uint64_t CaptureDropped() const;

  private:
    void SendPending();

    mutable std::mutex lock;
    Sink sink;
    WAVEFORMATEX pendingFormat{};
    std::string pending;  // played bytes not yet sent
    uint32_t playedFrames = 0;
    std::deque<int16_t> captured;
    bool priming = true;
    uint64_t underruns = 0;
    uint64_t dropped = 0;
};

// The `page` backends; `link` must not be null.
std::unique_ptr<CSoundStream> OpenPageOutput(std::shared_ptr<CPageAudioLink> link, HRESULT* result);
std::unique_ptr<CSoundStream> OpenPageCapture(std::shared_ptr<CPageAudioLink> link,
                                              HRESULT* result);
