#pragma once
// CSoundRing: the looping byte ring behind an output or a capture buffer, and its cursor.
// Output: the bytes ahead of the play cursor (volume applied) go to the stream and the
// cursor moves as the device plays them, never ahead of the real-time clock. Capture: frames
// come from the stream into the ring, no more than the clock has let pass. Both set the
// notification events as the cursor passes their offsets, in cursor order; Stop sets the
// stop events.
//
// The cursor is computed, not counted: it is the frames the clock has let pass since the
// stretch began (`origin`), held back by what the device has not played yet. The ring moves
// it (and the bytes, and the events) whenever it is looked at (positions, status, Lock,
// Stop) and when the process's sound clock ticks it: at its next notification, its device's
// next period, its end, and at the latest every half second. No thread of its own.
//
// Threads: the buffer's callers (any thread: the engines' threads) and the sound clock's
// thread. `lock` guards every field below it and the stream, which is called only under it.
// Output: the ring bytes are written by the Lock holder outside the lock, in the half the
// cursor has left; Unlock takes the lock, so what was written before it is seen. Capture:
// Lock hands out a copy taken under the lock, so the cursor may go on writing the ring; a
// region the cursor wrote over while it was held is counted as lost at its Unlock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sound/dsound.h"
#include "platform/sound/sound_clock.h"
#include "platform/sound/sound_stream.h"

// What a device and its buffer share: the stream stays open until both are released, and the
// device makes one buffer at a time. `bufferOpen` (atomic) is set by the thread that creates
// a buffer and cleared by the ring's destructor; `stream` is fixed from the device's creation.
struct CSoundDeviceSlot {
    std::unique_ptr<CSoundStream> stream;
    std::atomic<bool> bufferOpen{false};
};

// DS_OK for a buffer of `bytes` bytes in a PCM format this layer plays and captures.
HRESULT CheckBufferFormat(const WAVEFORMATEX* format, DWORD bytes);

// The device of one direction, opened through the backend that `device` names; nullptr with
// the failure in `result`.
std::shared_ptr<CSoundDeviceSlot> OpenDeviceSlot(SoundDirection direction,
                                                 const SoundDeviceChoice& device, HRESULT* result);

class CSoundRing;

// The one buffer of a device: checks the format, claims the slot (DSERR_ALLOCATED while
// another buffer holds it), sets the stream's format and makes the ring.
HRESULT CreateRing(SoundDirection direction, const std::shared_ptr<CSoundDeviceSlot>& slot,
                   const WAVEFORMATEX* format, DWORD bytes, std::shared_ptr<CSoundRing>* ring);

class CSoundRing : private CSoundClockClient {
  public:
    // The stream's format is set already.
    CSoundRing(SoundDirection direction, std::shared_ptr<CSoundDeviceSlot> slot,
               const WAVEFORMATEX& format, DWORD bytes);
    // Leaves the clock, ends a running stretch and frees the slot for another buffer.
    ~CSoundRing();
    CSoundRing(const CSoundRing&) = delete;
    CSoundRing& operator=(const CSoundRing&) = delete;

    void Start(bool looping);
    void Stop();
    HRESULT SetPosition(DWORD offset);
    // cursor: the play or capture position; ahead: the write cursor (output), or the same
    // byte (capture).
    void GetPositions(DWORD* cursor, DWORD* ahead);
    bool IsRunning(bool* looping);
    HRESULT Lock(DWORD offset, DWORD bytes, void** audio1, DWORD* bytes1, void** audio2,
                 DWORD* bytes2, bool fromAhead, bool entire);
    HRESULT Unlock(void* audio1, DWORD bytes1, void* audio2, DWORD bytes2);
    HRESULT SetNotifications(DWORD count, const DSBPOSITIONNOTIFY* positions);
    void SetVolume(LONG volume);
    LONG Volume();
    // Capture: the bytes of held regions that the cursor wrote over before their Unlock.
    uint64_t LostCaptureBytes();

  private:
    struct Position {
        DWORD frame;  // the frame that holds the notification's offset
        CEvent* event;
    };
    // A capture region handed out by Lock: a copy, and where it lies in the ring.
    struct HeldRegion {
        std::vector<BYTE> copy;
        DWORD firstFrame;
        DWORD frames;
        bool overwritten = false;
    };

    Clock::time_point Tick(Clock::time_point now) override;
    void BeginStretch(Clock::time_point now);
    void Advance(Clock::time_point now);
    void MoveCursor(uint64_t toFrames);
    void EndStretch(DWORD cursorFrame);
    void StoreCaptured(DWORD atFrame, DWORD frames);
    uint64_t EndFrames() const;
    // The frames the clock has let pass in the running stretch.
    uint64_t ClockFrames(Clock::time_point now) const;
    // Those the cursor may have moved: in whole steps, or to just past a notification.
    uint64_t PassedFrames(Clock::time_point now) const;
    Clock::duration FramesDuration(uint64_t frames) const;
    Clock::time_point NextDue(Clock::time_point now) const;
    void CopyOut(DWORD atFrame, DWORD frames);

    const SoundDirection direction;
    const std::shared_ptr<CSoundDeviceSlot> slot;
    CSoundStream* const stream;
    const DWORD frameBytes;
    const DWORD sampleBits;  // 8 (unsigned) or 16 (signed)
    const DWORD rate;        // frames per second
    const DWORD frameCount;
    const DWORD chunkFrames;   // the most moved to or from the stream at once
    const DWORD stepFrames;    // the cursor moves in steps of 10 ms
    const DWORD leadFrames;    // output: kept queued in the device ahead of the cursor
    const DWORD periodFrames;  // how often the device must be served; 0 without a device
    CSoundClock& clock;

    std::mutex lock;
    std::vector<BYTE> ring;
    std::vector<BYTE> scratch;  // one chunk on its way to or from the stream
    bool running = false;
    bool looping = false;
    Clock::time_point origin;         // when the running stretch began
    DWORD baseFrame = 0;              // the cursor's frame when the stretch began
    uint64_t doneFrames = 0;          // frames the cursor has moved in this stretch
    uint64_t aheadFrames = 0;         // frames moved to or from the stream in this stretch
    DWORD delayFrames = 0;            // output: what the device held at the last look
    std::vector<Position> positions;  // sorted by frame
    std::vector<CEvent*> stopEvents;
    std::vector<std::unique_ptr<HeldRegion>> held;  // capture regions locked, not unlocked
    uint64_t lostCaptureBytes = 0;
    LONG volume = DSBVOLUME_MAX;
    int32_t gain = 65536;  // volume as a factor, 1.0 = 65536
};
