#pragma once
// CAudioPlayer, the playback engine: plays PCM blocks from its received-audio queue through
// a looping device buffer of two halves, keeps the time stamp of the block now playing,
// copies played blocks to a side audio file while saving is on and merges that file into a
// video file when writing ends. With 2000-byte blocks each half lasts 125 ms.
//
// Threads: the HQM data thread opens, feeds, starts and stops the engine (holding
// playerLock around StartPlayback and StopPlayback); the engine's playback thread refills the
// halves; the host's thread sets the volume and saving, reads the times and stops it; the
// engine's merge thread writes the merged file.
//
// Locks: playerLock (recursive) guards `playing` and the device and buffer pointers against
// the threads that do not own the playback thread (StartPlayback, StopPlayback, SetVolume,
// the buffer stop). StopPlayback never holds it while it waits for the playback thread, and
// the playback thread never waits for it once StopPlayback has begun, so a caller may hold
// it across StopPlayback. refillLock serialises taking blocks into the halves (the playback
// thread's refills and StartPlayback's prefill); timeLock makes the copies of currentTime and
// lastTime whole. fileLock guards audioFile (the playback thread appends, the host's thread
// opens it, the merge thread closes it); it is taken last, inside refillLock by the block
// write of a refill. No code holds refillLock or timeLock while it takes another lock, but
// for that one.
//
// File writing belongs to the thread that stops the engine (the host's thread for the
// primary engine): OpenAudioFile and StopWritingAndMerge run there, and OpenAudioFile first
// waits for a merge thread still running, which reads the names and the side file.

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

#include "common/global_memory.h"
#include "common/system_time.h"
#include "platform/sound/dsound.h"
#include "platform/thread/event.h"
#include "platform/thread/mutex.h"
#include "platform/thread/worker_thread.h"
#include "platform/win_types.h"
#include "playback/audio_queue.h"

class CAudioPlayer {
  public:
    CAudioPlayer();
    virtual ~CAudioPlayer();
    CAudioPlayer(const CAudioPlayer&) = delete;
    CAudioPlayer& operator=(const CAudioPlayer&) = delete;

    // The output device OpenDevice opens from now on (the control gives it). Any thread.
    void SetDevice(const SoundDeviceChoice& device);

    // Playback, in the order the HQM data thread calls it.
    // 1..2000 bytes, before OpenDevice; any other size is ignored.
    void SetBlockSize(int bytes);
    BOOL OpenDevice();
    BOOL SetDecodeType(int code);
    BOOL AddCompressed(const BYTE* data, DWORD length, SYSTEMTIME timeStamp);
    void InsertSilence(int bitsPerSample, DWORD byteCount, SYSTEMTIME timeStamp);
    int QueueCount();
    BOOL IsPlaying();
    // FALSE without an open buffer, or while StopPlayback runs.
    BOOL StartPlayback();
    // FALSE at once while another StopPlayback runs. Never call it on the playback thread.
    BOOL StopPlayback();

    // Volume in hundredths of a decibel of attenuation, -10000..0; FALSE without a buffer.
    BOOL SetVolume(LONG volume);

    // The time stamp of the block taken last for output (all zero before the first).
    void GetPlayingTime(SYSTEMTIME* out);
    void GetCurrentTime(SYSTEMTIME* out);

    // Buffered audio handed to the host: a global block the caller owns (or null), its size
    // and the time range it covers. The engine keeps none, so it hands out nothing.
    void GetBufferedAudio(HGLOBAL* data, DWORD* size, SYSTEMTIME* first, SYSTEMTIME* last);

    // Saving played audio into a side file and merging it into the named video file.
    void SetSaveEnabled(BOOL enabled);
    BOOL OpenAudioFile(const std::string& videoFile);
    BOOL WriteBlockToFile();
    BOOL StopWritingAndMerge();

    // Called on the playback thread by each refill of a half, with the play and write
    // cursors read just before the half is written (for timing measurements). Set it while
    // no playback thread runs; null for none.
    using RefillObserver = void (*)(void* context, int half, DWORD playCursor, DWORD writeCursor);
    void SetRefillObserver(RefillObserver observer, void* context);

    // Taken by the HQM data thread around StartPlayback and StopPlayback.
    CMutex playerLock;
    // Set (auto reset) by the merge thread when the merged file is complete.
    CEvent mergeDoneEvent{FALSE, FALSE};
    // Set (auto reset) by a merge thread that could not complete its merge; the video file
    // is then left as it was.
    CEvent mergeFailedEvent{FALSE, FALSE};

  private:
    static UINT PlaybackThreadProc(void* parameter);
    void RunPlaybackThread();
    void Refill(int half);
    BOOL NextFrame();
    // Writes the next two blocks, or silence when fewer than two wait, into the halves.
    void Prefill();
    void StopBuffer();
    // The buffer stop of the playback thread when its queue runs dry: gives up, leaving the
    // stop to StopPlayback, once StopPlayback has begun.
    void StopBufferWhenDry();
    void EndPlaybackThread();
    void ReleaseDevice();
    static UINT MergeThreadProc(void* parameter);
    UINT RunMergeThread();
    // Waits for a merge thread that may still run and deletes it.
    void EndMergeThread();

    // Set by SetDevice, read by OpenDevice; ALSA's default device until set.
    SoundDeviceChoice deviceChoice;  // deviceChoiceLock
    std::mutex deviceChoiceLock;
    CAudioQueue queue;
    int blockSize = 1920;
    DWORD bufferBytes = 0;  // 2 x blockSize while a buffer is open
    WAVEFORMATEX pcmFormat;
    IDirectSound* device = nullptr;
    IDirectSoundBuffer* buffer = nullptr;
    // Half 0 done, half 1 done, buffer stopped, quit. They live as long as the engine, so
    // they outlive every buffer that holds them as notifications.
    CEvent halfEvent0{FALSE, FALSE};
    CEvent halfEvent1{FALSE, FALSE};
    CEvent stopEvent{FALSE, FALSE};
    CEvent quitEvent{FALSE, FALSE};
    CEvent* events[4] = {&halfEvent0, &halfEvent1, &stopEvent, &quitEvent};
    CWinThread* playbackThread = nullptr;
    std::atomic<BOOL> threadRunning{FALSE};
    std::atomic<BOOL> playing{FALSE};
    std::atomic<BOOL> stopping{FALSE};
    std::atomic<BOOL> saveEnabled{FALSE};
    // The block being written to the device (playback thread, or StartPlayback's prefill,
    // under refillLock).
    BYTE frameArea[8000];
    DWORD frameLength = 0;
    std::mutex refillLock;
    SYSTEMTIME currentTime{};
    SYSTEMTIME lastTime{};
    std::mutex timeLock;
    RefillObserver refillObserver = nullptr;
    void* refillObserverContext = nullptr;

    // Saving (see above for the threads). For the video file "/rec/cam01.avi" the side file
    // is "/rec/cam01.aud": raw PCM in pcmFormat, exactly as played, with no header.
    std::string videoFileName;
    std::string directory;  // up to and including the last '/' or '\'
    std::string audioFilePath;
    std::fstream audioFile;  // fileLock; closed when none is being written
    std::mutex fileLock;
    BOOL mergeStarted = FALSE;  // set by a started merge, cleared by the next OpenAudioFile
    CWinThread* mergeThread = nullptr;
};
