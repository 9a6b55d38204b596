#include "talkback/capture_region.h"

#include "common/system_time.h"
#include "platform/debug/debug_output.h"

DWORD TakeCapturedRegion(IDirectSoundCaptureBuffer* buffer, DWORD bufferSize, DWORD nextOffset,
                         CAudioCompressor& compressor) {
    DWORD readPosition = 0;
    if (bufferSize == 0 || FAILED(buffer->GetCurrentPosition(nullptr, &readPosition))) {
        return nextOffset;
    }
    // Modulo the ring: audio lost to a thread that fell a whole ring behind goes unnoticed.
    const long difference = static_cast<long>(readPosition) - static_cast<long>(nextOffset);
    const DWORD count = static_cast<DWORD>(
        difference < 0 ? difference + static_cast<long>(bufferSize) : difference);
    if (count == 0) {
        return nextOffset;
    }
    void* part1 = nullptr;
    DWORD bytes1 = 0;
    void* part2 = nullptr;
    DWORD bytes2 = 0;
    if (FAILED(buffer->Lock(nextOffset, count, &part1, &bytes1, &part2, &bytes2, 0))) {
        return nextOffset;
    }
    OutputDebugStringF("Total Capture sound data size=%d\n", static_cast<int>(count));
    SYSTEMTIME now{};
    GetSystemTime(&now);
    // Both parts are one region: one chunk, so that one wake-up gives one chunk.
    const bool wraps = part2 != nullptr && bytes2 > 0;
    compressor.CompressAndQueue(static_cast<const BYTE*>(part1), bytes1,
                                wraps ? static_cast<const BYTE*>(part2) : nullptr,
                                wraps ? bytes2 : 0, now);
    const DWORD offset = (nextOffset + bytes1 + (wraps ? bytes2 : 0)) % bufferSize;
    buffer->Unlock(part1, bytes1, part2, bytes2);
    return offset;
}
