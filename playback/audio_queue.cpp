/*
 * Cuts decoded frames or requested silence into fixed-size blocks and hands them out oldest first.
 * AddCompressed and InsertSilence pass each block to WriteBlock, which mirrors TakeBlock: pick a
 * slot under queueLock, move the bytes with the lock released, then lock again to advance. Both
 * compare clearCount before advancing, so a Clear in between wins. Format and codec changes go to
 * the decoder and leave blocks already queued as they are.
 */
#include "playback/audio_queue.h"

#include <cstring>

#include "common/global_memory.h"
#include "platform/debug/debug_output.h"

CAudioQueue::CAudioQueue() {
    for (AudioBlock& slot : slots) {
        slot.length = 0;
        slot.timeStamp = SYSTEMTIME{};
    }
    // No destination format yet, so no conversion stream opens; the answer does not matter.
    decoder.SelectSource(codecType);
}

CAudioQueue::~CAudioQueue() {
    Clear();
    decoder.Close();
}

BOOL CAudioQueue::SetOutputFormat(WAVEFORMATEX format) {
    outputFormat = format;
    decoder.SetDestFormat(&outputFormat);
    return TRUE;
}

BOOL CAudioQueue::SetCodecType(int code) {
    codecType = code;
    decoder.SelectSource(code);
    return TRUE;
}

void CAudioQueue::SetBlockSize(int bytes) {
    if (bytes < 1 || bytes > kSlotBytes) {
        return;
    }
    blockSize = bytes;
}

template <typename Fill>
BOOL CAudioQueue::WriteBlock(const SYSTEMTIME& timeStamp, Fill fill) {
    int slot;
    unsigned reservedAt;
    {
        CSingleLock lock(queueLock);
        // The count alone misses one case: a Clear while slot 0 is being copied out leaves
        // blockCount and writeIndex at 0, so only takingSlot keeps the writer off that slot.
        if (blockCount >= kSlotCount || writeIndex == takingSlot) {
            return FALSE;
        }
        slot = writeIndex;
        reservedAt = clearCount;
    }
    AudioBlock& block = slots[slot];
    fill(block.data);
    block.length = static_cast<DWORD>(blockSize);
    block.timeStamp = timeStamp;
    CSingleLock lock(queueLock);
    if (reservedAt == clearCount) {
        writeIndex = (slot + 1) % kSlotCount;
        ++blockCount;
    }
    // TRUE also when a Clear cancelled the block, so the caller goes on with its remaining blocks.
    return TRUE;
}

void CAudioQueue::AddCompressed(const BYTE* data, DWORD length, SYSTEMTIME timeStamp) {
    BYTE* decoded = nullptr;
    DWORD decodedLength = 0;
    if (!decoder.Decode(data, length, &decoded, &decodedLength)) {
        return;
    }
    const DWORD size = static_cast<DWORD>(blockSize);
    if (decodedLength < size) {
        OutputDebugString("Audio Server Skip non integer audio3 \n");
    } else {
        // Whole blocks only: what remains after the last one is dropped.
        const DWORD blocks = decodedLength / size;
        for (DWORD i = 0; i < blocks; ++i) {
            const BYTE* source = decoded + i * size;
            const BOOL written = WriteBlock(timeStamp, [&](BYTE* area) {
                std::memset(area, 0, kSlotBytes);
                std::memcpy(area, source, size);
            });
            if (!written) {
                break;
            }
        }
    }
    ReleaseGlobalBuffer(decoded);
}

void CAudioQueue::InsertSilence(int bitsPerSample, DWORD byteCount, SYSTEMTIME timeStamp) {
    // With blockSize 1920, 4000 bytes give two blocks and the last 160 bytes are dropped; 100
    // bytes give one block.
    const DWORD size = static_cast<DWORD>(blockSize);
    // A silence shorter than one block still gives one whole block.
    const DWORD blocks = byteCount > size ? byteCount / size : 1;
    // Unsigned 8-bit samples are silent at 0x80, signed 16-bit ones at 0.
    const int silence = bitsPerSample == 8 ? 0x80 : 0x00;
    for (DWORD i = 0; i < blocks; ++i) {
        const BOOL written =
            WriteBlock(timeStamp, [&](BYTE* area) { std::memset(area, silence, kSlotBytes); });
        if (!written) {
            break;
        }
    }
}

// On an empty ring only *length is written; dest and *timeStamp keep their old contents.
void CAudioQueue::TakeBlock(BYTE* dest, DWORD* length, SYSTEMTIME* timeStamp) {
    int slot;
    unsigned reservedAt;
    {
        CSingleLock lock(queueLock);
        if (blockCount <= 0) {
            *length = 0;
            return;
        }
        slot = readIndex;
        reservedAt = clearCount;
        takingSlot = slot;
    }
    // A slot of length 0 is consumed like any other, so it can never stall the reader.
    AudioBlock& block = slots[slot];
    *length = block.length;
    std::memcpy(dest, block.data, block.length);
    *timeStamp = block.timeStamp;
    // Must precede the release of takingSlot: after a Clear the writer may refill this slot at
    // once, and a late zero would wipe the new length.
    block.length = 0;
    CSingleLock lock(queueLock);
    takingSlot = -1;
    if (reservedAt == clearCount) {
        readIndex = (slot + 1) % kSlotCount;
        --blockCount;
    }
}

// A block being copied out still counts until TakeBlock commits it.
int CAudioQueue::Count() {
    CSingleLock lock(queueLock);
    return blockCount;
}

void CAudioQueue::Clear() {
    CSingleLock lock(queueLock);
    blockCount = 0;
    writeIndex = 0;
    readIndex = 0;
    // takingSlot is left alone, since a copy may still be running.
    ++clearCount;
}
