#include "talkback/audio_compressor.h"

#include <cstring>

#include "common/global_memory.h"

CAudioCompressor::CAudioCompressor() {
    encoder.SelectFormat(5);
}

CAudioCompressor::~CAudioCompressor() {
    ResetQueue();
}

BOOL CAudioCompressor::SetSourceFormat(WAVEFORMATEX format) {
    encoder.SetSourceFormat(format);
    return TRUE;
}

BOOL CAudioCompressor::SetCompressType(int code) {
    encoder.SelectFormat(code);
    return TRUE;
}

void CAudioCompressor::CompressAndQueue(const BYTE* pcm, DWORD byteCount, SYSTEMTIME timeStamp) {
    CompressAndQueue(pcm, byteCount, nullptr, 0, timeStamp);
}

void CAudioCompressor::CompressAndQueue(const BYTE* part1, DWORD bytes1, const BYTE* part2,
                                        DWORD bytes2, SYSTEMTIME timeStamp) {
    bool restart = false;
    {
        CSingleLock lock(queueLock);
        restart = restartStream;
        restartStream = false;
    }
    // The encoder is the capture thread's own, so its restart happens here, never under a
    // conversion in progress.
    if (restart) {
        encoder.Restart();
    }
    BYTE* encoded = nullptr;
    DWORD length = 0;
    if (!encoder.EncodeRegion(part1, bytes1, part2, bytes2, &encoded, &length) || length == 0) {
        return;  // nothing to send: no chunk is committed
    }
    int slot = -1;
    unsigned reservedAt = 0;
    if (length <= kChunkAreaSize) {
        CSingleLock lock(queueLock);
        if (chunkCount < kSlotCount && writeIndex != takingSlot) {
            slot = writeIndex;
            reservedAt = resetCount;
        }
    }
    if (slot >= 0) {
        ChunkSlot& chunk = slots[slot];
        std::memcpy(chunk.data, encoded, length);
        chunk.length = length;
        chunk.timeStamp = timeStamp;
        CSingleLock lock(queueLock);
        if (reservedAt == resetCount) {
            writeIndex = (slot + 1) % kSlotCount;
            ++chunkCount;
        }
    }
    ReleaseGlobalBuffer(encoded);
}

void CAudioCompressor::GetChunk(BYTE** buffer, DWORD* byteCount, SYSTEMTIME* timeStamp) {
    *byteCount = 0;
    int slot = -1;
    unsigned reservedAt = 0;
    {
        CSingleLock lock(queueLock);
        if (chunkCount <= 0) {
            return;
        }
        slot = readIndex;
        reservedAt = resetCount;
        takingSlot = slot;
    }
    // The slot is reserved: the writer leaves it alone until takingSlot is cleared.
    const ChunkSlot& chunk = slots[slot];
    BYTE* copy = static_cast<BYTE*>(GlobalAlloc(GMEM_ZEROINIT, chunk.length));
    if (copy != nullptr) {
        std::memcpy(copy, chunk.data, chunk.length);
        *buffer = copy;
        *byteCount = chunk.length;
        *timeStamp = chunk.timeStamp;
    }
    CSingleLock lock(queueLock);
    takingSlot = -1;
    // Out of memory: the chunk stays for the next call. After a ResetQueue the chunk taken
    // belonged to the emptied ring: it is handed out, but the new ring is not advanced.
    if (copy != nullptr && reservedAt == resetCount) {
        readIndex = (slot + 1) % kSlotCount;
        --chunkCount;
    }
}

int CAudioCompressor::ChunkCount() {
    CSingleLock lock(queueLock);
    return chunkCount;
}

void CAudioCompressor::ResetQueue() {
    CSingleLock lock(queueLock);
    chunkCount = 0;
    writeIndex = 0;
    readIndex = 0;
    ++resetCount;
    restartStream = true;
}
