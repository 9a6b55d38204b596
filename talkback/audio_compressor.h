#pragma once
// CAudioCompressor: encodes captured PCM chunk by chunk and keeps the chunks, each with its
// time stamp, in a fixed ring of 20 slots until the talk-back sender takes them.
//
// Threads: the capture thread alone calls CompressAndQueue; the talk-back sender calls
// GetChunk and ChunkCount. SetCompressType, SetSourceFormat and ResetQueue come from the
// thread that controls capture while the capture thread is not running. queueLock guards
// readIndex, writeIndex and chunkCount only; a slot's contents are written and read outside
// it, which is safe because the writer never fills the slot the reader may be copying: a
// chunk committed while 20 wait is dropped (the newest is lost, never a slot in use).
// Chunks whose encoding failed or gave no bytes are not committed at all.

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
    // Takes the oldest chunk into a new global buffer that the taker owns
    // (ReleaseGlobalBuffer). *byteCount 0 means nothing was taken; *buffer is then left
    // untouched.
    void GetChunk(BYTE** buffer, DWORD* byteCount, SYSTEMTIME* timeStamp);
    int ChunkCount();
    void ResetQueue();

    ChunkSlot slots[kSlotCount]{};
    int readIndex = 0;
    int writeIndex = 0;
    int chunkCount = 0;
    CAudioEncoder encoder;
    CMutex queueLock;
};
