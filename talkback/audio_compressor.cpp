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
    BYTE* encoded = nullptr;
    DWORD length = 0;
    if (!encoder.Encode(pcm, byteCount, &encoded, &length)) {
        return;  // nothing to send: no chunk is committed
    }
    bool full = false;
    {
        CSingleLock lock(queueLock);
        full = chunkCount >= kSlotCount;
    }
    // Only this thread adds chunks, so a ring that is not full now stays so until the
    // commit, and slot writeIndex is not the one the reader may be copying.
    if (length > 0 && length <= kChunkAreaSize && !full) {
        ChunkSlot& slot = slots[writeIndex];
        std::memcpy(slot.data, encoded, length);
        slot.length = length;
        slot.timeStamp = timeStamp;
        CSingleLock lock(queueLock);
        writeIndex = (writeIndex + 1) % kSlotCount;
        ++chunkCount;
    }
    ReleaseGlobalBuffer(encoded);
}

void CAudioCompressor::GetChunk(BYTE** buffer, DWORD* byteCount, SYSTEMTIME* timeStamp) {
    *byteCount = 0;
    if (ChunkCount() == 0) {
        return;
    }
    const ChunkSlot& slot = slots[readIndex];
    BYTE* copy = static_cast<BYTE*>(GlobalAlloc(GMEM_ZEROINIT, slot.length));
    if (copy == nullptr) {
        return;  // out of memory: the chunk stays for the next call
    }
    std::memcpy(copy, slot.data, slot.length);
    *buffer = copy;
    *byteCount = slot.length;
    *timeStamp = slot.timeStamp;
    CSingleLock lock(queueLock);
    readIndex = (readIndex + 1) % kSlotCount;
    --chunkCount;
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
}
