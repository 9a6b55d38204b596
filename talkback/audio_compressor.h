#pragma once
// CAudioCompressor: encodes captured PCM, one region per capture wake-up, as one codec stream
// per talk-back run, and keeps the chunks, each with its time stamp, in a fixed ring of 20
// slots until the talk-back sender takes them. A region (both parts, when it wraps the
// capture ring) gives at most one chunk: the codec units it completed. A region that
// completes no unit commits nothing; its PCM waits in the encoder for the next region.
//
// Threads: the capture thread alone calls CompressAndQueue; the talk-back sender calls
// GetChunk and ChunkCount; SetCompressType and SetSourceFormat come from the thread that
// controls capture while the capture thread is not running; ResetQueue from that thread or
// the host's (through the capture engine's Stop), possibly while the sender is inside
// GetChunk. queueLock guards readIndex, writeIndex, chunkCount, resetCount, takingSlot and
// restartStream; a slot's contents are written and read outside it. A slot is reserved
// under the lock before it is filled or copied, so the writer never fills the slot the
// reader copies, and a ResetQueue that comes between a reservation and its advance cancels
// the advance. A chunk committed while 20 wait is dropped (the newest is lost, never a slot
// in use). Chunks whose encoding failed or gave no bytes are not committed at all.

#include "common/system_time.h"
#include "platform/thread/mutex.h"
#include "platform/win_types.h"
#include "talkback/audio_encoder.h"

struct ChunkSlot {
    BYTE data[3840];  // the larger capture block's size
    DWORD length;     // encoded bytes in data
    SYSTEMTIME timeStamp;
};

class CAudioCompressor {
  public:
    static constexpr int kSlotCount = 20;
    static constexpr DWORD kChunkAreaSize = sizeof(ChunkSlot::data);

    CAudioCompressor();
    virtual ~CAudioCompressor();
    CAudioCompressor(const CAudioCompressor&) = delete;
    CAudioCompressor& operator=(const CAudioCompressor&) = delete;

    BOOL SetSourceFormat(WAVEFORMATEX format);
    // TRUE whatever the encoder answered.
    BOOL SetCompressType(int code);
    void CompressAndQueue(const BYTE* pcm, DWORD byteCount, SYSTEMTIME timeStamp);
    // One region in two parts (the tail of the capture ring, then its start): one chunk.
    void CompressAndQueue(const BYTE* part1, DWORD bytes1, const BYTE* part2, DWORD bytes2,
                          SYSTEMTIME timeStamp);
    // Takes the oldest chunk into a new global buffer that the taker owns
    // (ReleaseGlobalBuffer). *byteCount 0 means nothing was taken; *buffer is then left
    // untouched.
    void GetChunk(BYTE** buffer, DWORD* byteCount, SYSTEMTIME* timeStamp);
    int ChunkCount();
    // Empties the ring and ends the run's codec stream: the next region begins a new one.
    void ResetQueue();

    ChunkSlot slots[kSlotCount]{};
    int readIndex = 0;
    int writeIndex = 0;
    int chunkCount = 0;
    CAudioEncoder encoder;
    CMutex queueLock;

  private:
    // Counts ResetQueue calls, so that a reservation made before one is not advanced after.
    unsigned resetCount = 0;
    // The slot that GetChunk is copying out, -1 when none.
    int takingSlot = -1;
    // Set by ResetQueue; the capture thread restarts the encoder before its next region.
    bool restartStream = false;
};
