#pragma once
// CAudioCapture, the capture engine: records the microphone as 16-bit mono PCM at 8000
// samples/s into a looping buffer of two blocks; its capture thread wakes at the end of each
// block, hands the audio recorded since the last wake-up to the compressor (one region, at
// most one chunk, stamped with the current time) and signals blockDoneEvent. With 1920-byte
// blocks the buffer holds 3840 bytes and wakes the thread every 120 ms.
//
// Threads: the host's thread constructs, destroys and stops it; the talk-back thread
// prepares, starts, stops it and takes chunks; the capture thread compresses. The chunk ring
// is guarded by the compressor's lock. deviceLock serialises Init, Start, Stop and StopBuffer
// (the host's Stop may meet the talk-back thread's Init); the capture thread never takes it,
// and Stop releases the buffer only after the capture thread has ended. `running` and
// `stopInProgress` are atomic flags; `stopInProgress` is tested and set in one step.
//
// Memory: the compressor (its ring of 20 chunks and the encoder's work areas, about 155 KB)
// exists only from Init to Stop, so a control that never talks back costs little.
// compressorLock guards the pointer: each use holds it shared (the capture thread's
// compression, the talk-back thread's chunk calls), taking no other lock meanwhile; Init and
// Stop make and free the compressor holding it exclusively, after the capture thread ended.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/system_time.h"
#include "platform/sound/dsound_capture.h"
#include "platform/thread/event.h"
#include "platform/thread/worker_thread.h"
#include "platform/win_types.h"
#include "talkback/audio_compressor.h"

class CAudioCapture {
  public:
    CAudioCapture();
    virtual ~CAudioCapture();
    CAudioCapture(const CAudioCapture&) = delete;
    CAudioCapture& operator=(const CAudioCapture&) = delete;

    // The capture device Init opens from now on (the control gives it). Any thread.
    void SetDevice(const SoundDeviceChoice& device);

    // Makes the compressor, prepares device, buffer (2 x blockSize bytes) and notifications;
    // does not capture. Whatever an earlier preparation left (a device, a buffer, a thread,
    // queued chunks) is released first.
    BOOL Init(int blockSize);
    void Start();
    // Releases the device and frees the compressor. FALSE when another Stop is in progress;
    // signals blockDoneEvent first in every case.
    BOOL Stop();
    BOOL StopBuffer();

    // The oldest chunk, in a global block the caller owns (release it with FreeChunk).
    // FALSE, with *buffer null, when nothing was taken (always, outside Init to Stop).
    BOOL GetChunk(BYTE** buffer, DWORD* length, SYSTEMTIME* timeStamp);
    void FreeChunk(BYTE* buffer);
    int ChunkCount();
    void ResetQueue();
    // Kept for the compressor Init makes, and given to the one there is. TRUE.
    BOOL SetCompressType(int code);
    // Whether the encoder can open a codec stream for the code in force; FALSE outside Init
    // to Stop. The talk-back thread asks before it starts capture.
    BOOL CanEncode();

    // Auto reset; set after each captured block and by Stop. The talk-back sender waits on it.
    CEvent blockDoneEvent{FALSE, FALSE};

  private:
    static UINT CaptureThreadProc(void* parameter);
    void RunCaptureThread();
    void ProcessBlock();
    // Ends the capture thread, if any; deviceLock held.
    void EndCaptureThread();
    // Stops and releases the buffer, then the device; deviceLock held, no capture thread.
    void ReleaseDevice();

    std::atomic<BOOL> running{FALSE};
    std::atomic<BOOL> stopInProgress{FALSE};
    // Half done, end done, stopped, quit. They live as long as the engine, so they outlive
    // every buffer that holds them as notifications.
    CEvent halfEvent{FALSE, FALSE};
    CEvent endEvent{FALSE, FALSE};
    CEvent stopEvent{FALSE, FALSE};
    CEvent quitEvent{FALSE, FALSE};
    CEvent* events[4] = {&halfEvent, &endEvent, &stopEvent, &quitEvent};
    DSBPOSITIONNOTIFY notifications[3]{};
    DWORD bufferSize = 0;
    DWORD nextOffset = 0;  // capture thread, once started
    CWinThread* captureThread = nullptr;
    // Set by SetDevice (any thread), copied by Init; ALSA's default device until set.
    // deviceChoiceLock is held for the copy alone.
    SoundDeviceChoice deviceChoice;  // deviceChoiceLock
    std::mutex deviceChoiceLock;
    IDirectSoundCapture* device = nullptr;
    IDirectSoundCaptureBuffer* buffer = nullptr;
    DSCBUFFERDESC description{};
    WAVEFORMATEX captureFormat{};
    std::unique_ptr<CAudioCompressor> compressor;  // compressorLock
    std::shared_mutex compressorLock;
    int compressType;  // the last SetCompressType's code (compressorLock)
    std::mutex deviceLock;
};
