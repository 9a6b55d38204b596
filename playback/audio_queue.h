#pragma once
// CAudioQueue, the received-audio queue: decodes compressed frames at once and keeps the PCM
// in a fixed ring of 50 blocks of exactly `blockSize` bytes, each with the time stamp of the
// call that queued it. Example: with blockSize 2000, a frame that decodes to 5000 bytes
// queues two blocks with its stamp; the last 1000 bytes are dropped.
//
// Threads: one writer (the HQM data thread: SetOutputFormat, SetCodecType, SetBlockSize,
// AddCompressed, InsertSilence) and one reader (the playback thread: TakeBlock); Count and
// Clear come from either. queueLock guards readIndex, writeIndex, blockCount, clearCount and
// takingSlot; slot contents are filled and copied outside it. A slot is reserved under the
// lock before it is filled or copied, so the writer never fills the slot the reader copies,
// and a Clear that comes between a reservation and its advance cancels the advance.
//
// A full ring drops the newest blocks: a block written while 50 wait is not queued.

#include "common/system_time.h"
#include "platform/thread/mutex.h"
#include "platform/win_types.h"
#include "playback/audio_decoder.h"

struct AudioBlock {
    BYTE data[2000];
    DWORD length;  // valid bytes; 0 marks a slot that holds nothing to take
    SYSTEMTIME timeStamp;
};

class CAudioQueue {
  public:
    static constexpr int kSlotCount = 50;
    static constexpr int kSlotBytes = 2000;

    CAudioQueue();
    virtual ~CAudioQueue();
    CAudioQueue(const CAudioQueue&) = delete;
    CAudioQueue& operator=(const CAudioQueue&) = delete;

    BOOL SetOutputFormat(WAVEFORMATEX format);
    BOOL SetCodecType(int code);
    // 1..2000 bytes; any other size is ignored (a slot holds 2000 bytes).
    void SetBlockSize(int bytes);

    void AddCompressed(const BYTE* data, DWORD length, SYSTEMTIME timeStamp);
    void InsertSilence(int bitsPerSample, DWORD byteCount, SYSTEMTIME timeStamp);

    // Copies the oldest block to `dest` (at least 2000 bytes). *length 0: nothing taken.
    void TakeBlock(BYTE* dest, DWORD* length, SYSTEMTIME* timeStamp);
    int Count();
    void Clear();

  private:
    // Reserves, fills and commits one block; FALSE when the ring had no free slot.
    template <typename Fill>
    BOOL WriteBlock(const SYSTEMTIME& timeStamp, Fill fill);

    AudioBlock slots[kSlotCount];
    int readIndex = 0;
    int writeIndex = 0;
    int blockCount = 0;
    int blockSize = 1920;
    CAudioDecoder decoder;
    WAVEFORMATEX outputFormat{};
    int codecType = 5;
    CMutex queueLock;
    // Counts Clear calls, so that a reservation made before a Clear is not committed after it.
    unsigned clearCount = 0;
    // The slot that TakeBlock is copying out, -1 when none.
    int takingSlot = -1;
};
