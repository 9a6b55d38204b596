#pragma once
// CSoundRing: the looping byte ring behind an output or a capture buffer, with its cursor
// thread. Output: the cursor thread hands the bytes ahead of the play cursor (volume applied)
// to the stream and moves the cursor as the device plays them, never ahead of the real-time
// clock. Capture: it takes frames from the stream into the ring, no more than the clock has
// let pass. Both set the notification events as the cursor passes their offsets, in cursor
// order; Stop sets the stop events.
//
// Threads: the buffer's callers (any thread: the engines' threads) and the ring's own cursor
// thread. `lock` guards every field below it; the cursor thread lets go of it around each
// call into the stream, and the stream is used by the cursor thread alone. The ring bytes are
// written by the Lock holder (output) or the cursor thread (capture) outside the lock, each
// in a region the other does not touch; Unlock takes the lock, so what was written before it
// is seen by the cursor thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sound/dsound.h"
#include "platform/sound/sound_stream.h"
#include "platform/thread/worker_thread.h"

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

class CSoundRing {
  public:
    // The stream's format is set already; the cursor thread starts here and waits.
    CSoundRing(SoundDirection direction, std::shared_ptr<CSoundDeviceSlot> slot,
               const WAVEFORMATEX& format, DWORD bytes);
    // Ends the cursor thread and frees the slot for another buffer.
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

  private:
    using Clock = std::chrono::steady_clock;
    struct Position {
        DWORD frame;  // the frame that holds the notification's offset
        CEvent* event;
    };

    static UINT CursorThread(void* ring);
    void Run();
    void Step(std::unique_lock<std::mutex>& held, uint64_t stretch);
    void MoveCursor(uint64_t toFrames);
    uint64_t ClockFrames(Clock::time_point now) const;
    Clock::duration FramesDuration(uint64_t frames) const;
    Clock::time_point NextNotificationTime() const;
    void CopyOut(DWORD atFrame, DWORD frames);

    const SoundDirection direction;
    const std::shared_ptr<CSoundDeviceSlot> slot;
    CSoundStream* const stream;
    const DWORD frameBytes;
    const DWORD sampleBits;  // 8 (unsigned) or 16 (signed)
    const DWORD rate;        // frames per second
    const DWORD frameCount;
    const DWORD chunkFrames;  // the most the cursor thread moves at once: 10 ms
    const DWORD leadFrames;
    std::vector<BYTE> ring;
    std::vector<BYTE> scratch;  // the cursor thread's copy of one chunk
    CWinThread* thread = nullptr;

    std::mutex lock;
    std::condition_variable wake;
    bool quit = false;
    bool running = false;
    bool looping = false;
    uint64_t stretch = 0;  // counts Start, Stop and jumps: a moved chunk of an old one is dropped
    Clock::time_point origin;         // when the running stretch began
    DWORD baseFrame = 0;              // the cursor's frame when the stretch began
    uint64_t doneFrames = 0;          // frames the cursor has moved in this stretch
    uint64_t aheadFrames = 0;         // frames moved to or from the stream in this stretch
    DWORD delayFrames = 0;            // output: what the device held at the last look
    std::vector<Position> positions;  // sorted by frame
    std::vector<CEvent*> stopEvents;
    LONG volume = DSBVOLUME_MAX;
    int32_t gain = 65536;  // volume as a factor, 1.0 = 65536
};
