/*
 * Carries sound between the ring-driven page devices and a web page. Played gathers PCM behind a
 * reserved header until a block is full, and SendPending then fills in that header and hands the
 * string to the sink. In the other direction Receive checks a microphone frame and queues its
 * samples, which TakeCaptured drains at the ring's pace, giving silence while the queue refills.
 * One mutex covers both directions and is held while the sink runs, so a sink must not call back
 * into the link.
 */
#include "platform/sound/page_audio_link.h"

#include <algorithm>
#include <cstring>

namespace {

// Played audio leaves in blocks of at least this much, so a page gets about 50 frames a second.
constexpr uint32_t kBlockMilliseconds = 20;
// The capture jitter buffer: it fills to this margin before its samples are taken, and keeps
// no more than its longest (the page's clock running fast, or a burst after a stall).
constexpr size_t kCaptureMarginFrames = 8000 * 60 / 1000;
// At 8000 samples a second the margin is 480 samples and the longest is 2000.
constexpr size_t kCaptureLongestFrames = 8000 * 250 / 1000;

void PutU16(std::string& to, size_t at, uint16_t value) {
    to[at] = static_cast<char>(value & 0xFF);
    to[at + 1] = static_cast<char>(value >> 8);
}

void PutU32(std::string& to, size_t at, uint32_t value) {
    PutU16(to, at, static_cast<uint16_t>(value & 0xFFFF));
    PutU16(to, at + 2, static_cast<uint16_t>(value >> 16));
}

uint32_t GetU32(const BYTE* at) {
    // Each byte is widened before its shift, so a top byte of 0x80 or more never lands in the sign
    // bit of an int.
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

void CPageAudioLink::SetSink(Sink newSink) {
    std::lock_guard guard(lock);
    sink = std::move(newSink);
}

void CPageAudioLink::Played(const WAVEFORMATEX& format, const BYTE* data, size_t bytes) {
    std::lock_guard guard(lock);
    // One header describes a whole block, so bytes of the old format must leave before any of the
    // new are added.
    if (!pending.empty() && std::memcmp(&format, &pendingFormat, sizeof format) != 0) {
        SendPending();
    }
    if (pending.empty()) {
        pendingFormat = format;
        pending.assign(kPageFrameHeaderBytes, '\0');
    }
    pending.append(reinterpret_cast<const char*>(data), bytes);
    // 8000 Hz 16-bit mono gives 16000 * 20 / 1000 = 320 bytes, or 160 frames. A larger call is not
    // split: it goes out as one frame.
    const size_t blockBytes =
        static_cast<size_t>(format.nAvgBytesPerSec) * kBlockMilliseconds / 1000;
    if (pending.size() - kPageFrameHeaderBytes >= blockBytes) {
        SendPending();
    }
}

void CPageAudioLink::OutputEnded() {
    std::lock_guard guard(lock);
    SendPending();
    if (sink) {
        // Sent even when no audio was held.
        std::string ended(kPageFrameHeaderBytes, '\0');
        ended[0] = static_cast<char>(kPageFrameEnded);
        sink(std::move(ended));
    }
}

// Called under `lock`.
void CPageAudioLink::SendPending() {
    if (pending.size() <= kPageFrameHeaderBytes) {
        pending.clear();
        return;
    }
    const uint32_t frames = static_cast<uint32_t>((pending.size() - kPageFrameHeaderBytes) /
                                                  std::max<WORD>(1, pendingFormat.nBlockAlign));
    pending[0] = static_cast<char>(kPageFramePlayed);
    pending[1] = static_cast<char>(pendingFormat.nChannels);
    PutU16(pending, 2, pendingFormat.wBitsPerSample);
    PutU32(pending, 4, pendingFormat.nSamplesPerSec);
    // The number of the block's first frame, so it is written before the count advances. The count
    // also advances without a sink.
    PutU32(pending, 8, playedFrames);
    playedFrames += frames;
    if (sink) {
        sink(std::move(pending));
    }
    // A moved-from string has unspecified contents, and Played relies on empty() to know that a
    // new header is needed.
    pending.clear();
}

bool CPageAudioLink::Receive(const BYTE* frame, size_t bytes) {
    if (bytes < kPageFrameHeaderBytes || frame[0] != kPageFrameMicrophone || frame[1] != 1 ||
        (frame[2] | frame[3] << 8) != 16 || GetU32(frame + 4) != 8000 ||
        (bytes - kPageFrameHeaderBytes) % 2 != 0) {
        return false;
    }
    std::lock_guard guard(lock);
    for (size_t at = kPageFrameHeaderBytes; at + 1 < bytes; at += 2) {
        captured.push_back(static_cast<int16_t>(frame[at] | frame[at + 1] << 8));
    }
    // Trims to the margin, not just to the limit, so the next frame does not trim again. With 1990
    // held and 160 arriving, 2150 exceeds 2000: the oldest 1670 go and 480 stay.
    if (captured.size() > kCaptureLongestFrames) {
        const size_t excess = captured.size() - kCaptureMarginFrames;
        captured.erase(captured.begin(), captured.begin() + static_cast<long>(excess));
        dropped += excess;
    }
    return true;
}

void CPageAudioLink::CaptureBegan() {
    std::lock_guard guard(lock);
    captured.clear();
    priming = true;
}

void CPageAudioLink::TakeCaptured(BYTE* data, DWORD frames) {
    std::lock_guard guard(lock);
    if (priming && captured.size() >= kCaptureMarginFrames) {
        priming = false;
    }
    DWORD taken = 0;
    if (!priming) {
        taken = static_cast<DWORD>(std::min<size_t>(frames, captured.size()));
        for (DWORD i = 0; i < taken; ++i) {
            const auto sample = static_cast<uint16_t>(captured.front());
            captured.pop_front();
            data[2 * i] = static_cast<BYTE>(sample & 0xFF);
            data[2 * i + 1] = static_cast<BYTE>(sample >> 8);
        }
        // With 100 samples held and 160 wanted, 100 are copied, 60 are silent and one underrun is
        // counted. Priming again rebuilds the margin; the silent calls while it fills are not
        // counted.
        if (taken < frames) {
            ++underruns;
            priming = true;
        }
    }
    std::memset(data + 2 * static_cast<size_t>(taken), 0, 2 * static_cast<size_t>(frames - taken));
}

uint64_t CPageAudioLink::CaptureUnderruns() const {
    std::lock_guard guard(lock);
    return underruns;
}

uint64_t CPageAudioLink::CaptureDropped() const {
    std::lock_guard guard(lock);
    return dropped;
}
