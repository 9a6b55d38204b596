/*
 * Plays queued audio through a looping DirectSound buffer split into two halves: while one half
 * sounds, the playback thread fills the other with the next block from the queue. OpenDevice
 * builds the buffer and its notifications and must succeed before StartPlayback, which prefills
 * both halves and starts the loop. Each notification leads to a Refill, which stops playback when
 * the queue runs low, and StopPlayback ends the thread and releases the device. playerLock covers
 * the device, the buffer and starting or stopping, while refillLock covers the shared frameArea
 * during a refill or prefill.
 */
#include "playback/audio_player.h"

#include <algorithm>
#include <cstring>

#include "common/pcm_format.h"

namespace {

// A refill that meets a dry queue waits this long at a time for playerLock, checking
// between waits whether StopPlayback has begun.
constexpr DWORD kDryStopLockWaitMs = 5;

// The buffer waits this long for a notification before it refills half 0 regardless.
constexpr DWORD kNotificationWaitMs = 1000;

// The size of the original 32-bit buffer description.
constexpr DWORD kBufferDescriptionBytes = 36;

}  // namespace

CAudioPlayer::CAudioPlayer() : pcmFormat(kPcmFormat) {
    std::memset(frameArea, 0, sizeof(frameArea));
}

CAudioPlayer::~CAudioPlayer() {
    // Stopping may start a merge of what was saved; the merge thread uses the engine.
    StopPlayback();
    EndMergeThread();
}

// One block fills one half of the sound buffer. The queue takes the new size at once, but an open
// buffer keeps its old halves until the next OpenDevice. A size outside 1..kSlotBytes is ignored
// and the previous one stays.
void CAudioPlayer::SetBlockSize(int bytes) {
    if (bytes < 1 || bytes > CAudioQueue::kSlotBytes) {
        return;
    }
    blockSize = bytes;
    queue.SetBlockSize(bytes);
}

// Only stores the choice; a device that is already open goes on playing until OpenDevice runs
// again.
void CAudioPlayer::SetDevice(const SoundDeviceChoice& device) {
    std::lock_guard<std::mutex> lock(deviceChoiceLock);
    deviceChoice = device;
}

BOOL CAudioPlayer::OpenDevice() {
    // No window owns the sound on this platform; the device is bound to none.
    void* const window = nullptr;
    // The thread must have ended before the device is released, because Refill uses the buffer
    // without taking playerLock. After a failure below, the buffer is therefore null and no
    // playback thread exists.
    StopBuffer();
    EndPlaybackThread();
    ReleaseDevice();
    // Before the device: audio received while no device opens is still decoded and queued.
    queue.SetOutputFormat(pcmFormat);

    SoundDeviceChoice chosen;
    {
        std::lock_guard<std::mutex> lock(deviceChoiceLock);
        chosen = deviceChoice;
    }
    IDirectSound* newDevice = nullptr;
    if (FAILED(DirectSoundCreate(&chosen, &newDevice, nullptr))) {
        return FALSE;
    }
    if (FAILED(newDevice->SetCooperativeLevel(window, DSSCL_PRIORITY))) {
        newDevice->Release();
        return FALSE;
    }

    const DWORD newBufferBytes = 2 * static_cast<DWORD>(blockSize);
    DSBUFFERDESC description{};
    description.dwSize = kBufferDescriptionBytes;
    description.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS |
                          DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLFREQUENCY;
    description.dwBufferBytes = newBufferBytes;
    description.lpwfxFormat = &pcmFormat;
    IDirectSoundBuffer* newBuffer = nullptr;
    if (FAILED(newDevice->CreateSoundBuffer(&description, &newBuffer, nullptr))) {
        newDevice->Release();
        return FALSE;
    }

    for (CEvent* event : events) {
        event->ResetEvent();
    }
    const DWORD last = newBufferBytes - 1;
    // Each half's event fires at its last byte, when that half has been played and may be
    // overwritten. With a blockSize of 1000 the buffer has 2000 bytes and the events come at
    // offsets 999 and 1999.
    const DSBPOSITIONNOTIFY positions[3] = {
        {std::min<DWORD>(static_cast<DWORD>(blockSize) - 1, last), &halfEvent0},
        {std::min<DWORD>(2 * static_cast<DWORD>(blockSize) - 1, last), &halfEvent1},
        {DSBPN_OFFSETSTOP, &stopEvent},
    };
    void* notifyObject = nullptr;
    BOOL notified = FALSE;
    if (SUCCEEDED(newBuffer->QueryInterface(IID_IDirectSoundNotify, &notifyObject))) {
        auto* notify = static_cast<IDirectSoundNotify*>(notifyObject);
        notified = SUCCEEDED(notify->SetNotificationPositions(3, positions));
        notify->Release();
    }
    if (!notified) {
        // Without notifications the halves would never be refilled in time: keep no buffer,
        // so that StartPlayback refuses.
        newBuffer->Release();
        newDevice->Release();
        return FALSE;
    }

    CSingleLock lock(playerLock);
    device = newDevice;
    buffer = newBuffer;
    bufferBytes = newBufferBytes;
    return TRUE;
}

// Stops the sound before the codec changes, so a StartPlayback is needed afterwards. The playback
// thread stays alive, and the result is TRUE whatever the queue makes of the code.
BOOL CAudioPlayer::SetDecodeType(int code) {
    StopBuffer();
    queue.SetCodecType(code);
    return TRUE;
}

BOOL CAudioPlayer::AddCompressed(const BYTE* data, DWORD length, SYSTEMTIME timeStamp) {
    queue.AddCompressed(data, length, timeStamp);
    return TRUE;
}

void CAudioPlayer::InsertSilence(int bitsPerSample, DWORD byteCount, SYSTEMTIME timeStamp) {
    queue.InsertSilence(bitsPerSample, byteCount, timeStamp);
}

int CAudioPlayer::QueueCount() {
    return queue.Count();
}

BOOL CAudioPlayer::IsPlaying() {
    return playing;
}

BOOL CAudioPlayer::StartPlayback() {
    CSingleLock lock(playerLock);
    if (buffer == nullptr || stopping) {
        return FALSE;
    }
    buffer->Stop();
    buffer->SetCurrentPosition(0);
    // A notification from before the restart must not refill a half the prefill writes.
    halfEvent0.ResetEvent();
    halfEvent1.ResetEvent();
    // The thread outlives a stopped buffer, so a restart after a dry queue or a codec change
    // reuses it. It is created suspended so that playbackThread is set before it runs, and
    // threadRunning must be TRUE first or its loop would end at once.
    if (playbackThread == nullptr) {
        threadRunning = TRUE;
        playbackThread = AfxBeginThread(PlaybackThreadProc, this, THREAD_PRIORITY_TIME_CRITICAL, 0,
                                        CREATE_SUSPENDED);
        playbackThread->ResumeThread();
    }
    Prefill();
    if (FAILED(buffer->Play(0, 0, DSBPLAY_LOOPING))) {
        return FALSE;
    }
    playing = TRUE;
    return TRUE;
}

BOOL CAudioPlayer::StopPlayback() {
    // A second call made while a stop is in progress returns FALSE here instead of ending the same
    // thread twice.
    if (stopping.exchange(TRUE)) {
        return FALSE;
    }
    {
        // Under playerLock, so that a StartPlayback either ends before or refuses.
        CSingleLock lock(playerLock);
        threadRunning = FALSE;
        StopBuffer();
    }
    // Called after playerLock is released, since the thread may itself be waiting for that lock.
    // Once it has ended, no refill can touch the buffer or append to the side file, so the device
    // can go and the merge can start.
    EndPlaybackThread();
    ReleaseDevice();
    StopWritingAndMerge();
    queue.Clear();
    for (CEvent* event : events) {
        event->ResetEvent();
    }
    stopping = FALSE;
    return TRUE;
}

// The volume is not remembered: it fails without an open buffer, and a buffer made by a later
// OpenDevice does not receive it.
BOOL CAudioPlayer::SetVolume(LONG volume) {
    if (volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX) {
        return FALSE;
    }
    CSingleLock lock(playerLock);
    if (buffer == nullptr) {
        return FALSE;
    }
    return SUCCEEDED(buffer->SetVolume(volume)) ? TRUE : FALSE;
}

void CAudioPlayer::GetPlayingTime(SYSTEMTIME* out) {
    if (out != nullptr) {
        std::lock_guard<std::mutex> lock(timeLock);
        *out = lastTime;
    }
}

void CAudioPlayer::GetCurrentTime(SYSTEMTIME* out) {
    if (out != nullptr) {
        std::lock_guard<std::mutex> lock(timeLock);
        *out = currentTime;
    }
}

// Hands out no buffer, so the caller has nothing to free; the two time arguments are not written.
void CAudioPlayer::GetBufferedAudio(HGLOBAL* data, DWORD* size, SYSTEMTIME*, SYSTEMTIME*) {
    if (data != nullptr) {
        *data = nullptr;
    }
    if (size != nullptr) {
        *size = 0;
    }
}

// Clearing this also keeps StopPlayback from starting a merge, because StopWritingAndMerge refuses
// while it is FALSE.
void CAudioPlayer::SetSaveEnabled(BOOL enabled) {
    saveEnabled = enabled;
}

// The observer runs on the playback thread with refillLock held, before the half is written. It
// must not call StartPlayback, whose prefill needs the same lock, or StopPlayback, which waits for
// that thread to end.
void CAudioPlayer::SetRefillObserver(RefillObserver observer, void* context) {
    refillObserver = observer;
    refillObserverContext = context;
}

UINT CAudioPlayer::PlaybackThreadProc(void* parameter) {
    static_cast<CAudioPlayer*>(parameter)->RunPlaybackThread();
    return 1;
}

void CAudioPlayer::RunPlaybackThread() {
    while (threadRunning) {
        // The index of the signalled event doubles as the number of the half to refill. If a half
        // event and the quit event are both set, the lower index is returned; the threadRunning
        // checks then skip the refill and end the loop.
        const DWORD result = WaitForMultipleObjects(4, events, kNotificationWaitMs);
        if (result == WAIT_TIMEOUT) {
            if (threadRunning) {
                Refill(0);
            }
        } else if (result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) {
            if (threadRunning) {
                Refill(static_cast<int>(result - WAIT_OBJECT_0));
            }
        } else if (result == WAIT_OBJECT_0 + 3) {
            return;
        }
        // The buffer-stopped event needs nothing: the next notification or time-out comes.
    }
}

void CAudioPlayer::Refill(int half) {
    // Playback stops by itself when the queue runs dry; a later StartPlayback is needed.
    if (queue.Count() <= 2) {
        // Done before refillLock is taken: StartPlayback takes playerLock and then refillLock, so
        // waiting for playerLock with refillLock held could deadlock. Blocks still queued are
        // dropped; with a count of 3 a refill goes on, with 2 it stops here.
        StopBufferWhenDry();
        queue.Clear();
        return;
    }
    std::lock_guard<std::mutex> lock(refillLock);
    NextFrame();
    if (buffer == nullptr) {
        return;
    }
    DWORD playCursor = 0;
    DWORD writeCursor = 0;
    if (FAILED(buffer->GetCurrentPosition(&playCursor, &writeCursor))) {
        return;
    }
    if (refillObserver != nullptr) {
        refillObserver(refillObserverContext, half, playCursor, writeCursor);
    }
    const DWORD halfBytes = bufferBytes / 2;
    void* region = nullptr;
    DWORD regionBytes = 0;
    void* wrapped = nullptr;
    DWORD wrappedBytes = 0;
    // A half never crosses the end of the buffer, so only the first region needs filling: in a
    // 2000-byte buffer, half 1 starts at 1000 and ends exactly at the end.
    if (FAILED(buffer->Lock(static_cast<DWORD>(half) * halfBytes, halfBytes, &region, &regionBytes,
                            &wrapped, &wrappedBytes, 0))) {
        return;
    }
    if (saveEnabled && frameLength > 0) {
        WriteBlockToFile();
    }
    std::memcpy(region, frameArea, regionBytes);
    buffer->Unlock(region, regionBytes, wrapped, wrappedBytes);
}

BOOL CAudioPlayer::NextFrame() {
    SYSTEMTIME timeStamp{};
    queue.TakeBlock(frameArea, &frameLength, &timeStamp);
    // Whatever the block does not cover plays as silence.
    std::memset(frameArea + frameLength, 0, sizeof(frameArea) - frameLength);
    // An empty block leaves both times at those of the last real block, so the reported time does
    // not jump to zero.
    if (frameLength == 0) {
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(timeLock);
    currentTime = timeStamp;
    lastTime = timeStamp;
    return TRUE;
}

// Needs a non-null buffer and a caller that holds playerLock. With fewer than two blocks queued it
// takes none and fills both halves with silence: a single queued block stays there, and the first
// refill, one half later, stops playback unless the count has risen above 2 by then.
void CAudioPlayer::Prefill() {
    std::lock_guard<std::mutex> lock(refillLock);
    const DWORD halfBytes = bufferBytes / 2;
    void* region = nullptr;
    DWORD regionBytes = 0;
    void* wrapped = nullptr;
    DWORD wrappedBytes = 0;
    if (queue.Count() >= 2) {
        for (DWORD half = 0; half < 2; ++half) {
            NextFrame();
            if (FAILED(buffer->Lock(half * halfBytes, halfBytes, &region, &regionBytes, &wrapped,
                                    &wrappedBytes, 0))) {
                return;
            }
            // The prefilled blocks are played like any other, so they are saved too.
            if (saveEnabled && frameLength > 0) {
                WriteBlockToFile();
            }
            std::memcpy(region, frameArea, regionBytes);
            buffer->Unlock(region, regionBytes, wrapped, wrappedBytes);
        }
        return;
    }
    if (FAILED(buffer->Lock(0, bufferBytes, &region, &regionBytes, &wrapped, &wrappedBytes, 0))) {
        return;
    }
    // Unsigned 8-bit samples are silent at 0x80, signed 16-bit ones at 0.
    std::memset(region, pcmFormat.wBitsPerSample == 8 ? 0x80 : 0x00, regionBytes);
    buffer->Unlock(region, regionBytes, wrapped, wrappedBytes);
}

void CAudioPlayer::StopBuffer() {
    CSingleLock lock(playerLock);
    if (buffer != nullptr) {
        buffer->Stop();
        buffer->SetCurrentPosition(0);
    }
    playing = FALSE;
}

void CAudioPlayer::StopBufferWhenDry() {
    // Waits in short steps because whoever holds playerLock may be stopping playback; once
    // threadRunning is FALSE the thread gives up and can end. StopBuffer takes playerLock again
    // while it is held here, so the lock must allow nested locking by one thread.
    while (!playerLock.Lock(kDryStopLockWaitMs)) {
        if (!threadRunning) {
            return;
        }
    }
    StopBuffer();
    playerLock.Unlock();
}

// Must not run on the playback thread, which would wait for itself. The quit event wakes the
// thread at once instead of after up to 1000 ms, and it is reset at the end so that the next
// thread does not quit on its first wait.
void CAudioPlayer::EndPlaybackThread() {
    threadRunning = FALSE;
    quitEvent.SetEvent();
    if (playbackThread != nullptr) {
        playbackThread->Wait(INFINITE);
        delete playbackThread;
        playbackThread = nullptr;
    }
    quitEvent.ResetEvent();
}

void CAudioPlayer::ReleaseDevice() {
    CSingleLock lock(playerLock);
    if (buffer != nullptr) {
        buffer->Release();
        buffer = nullptr;
    }
    if (device != nullptr) {
        device->Release();
        device = nullptr;
    }
    bufferBytes = 0;
}
