/*
 * Drives the microphone: Init opens the device and its looping buffer, Start runs the buffer and a
 * thread that waits on four events, and each block event passes the newly recorded region to the
 * compressor, from which GetChunk takes encoded chunks. Start only logs a failure without the
 * buffer that Init creates; Stop or another Init undoes the preparation. Methods that need both
 * locks take deviceLock before compressorLock, while the capture thread takes compressorLock
 * alone, so waiting for that thread under deviceLock cannot deadlock.
 */
#include "talkback/audio_capture.h"

#include "common/global_memory.h"
#include "common/pcm_format.h"
#include "platform/debug/debug_output.h"
#include "talkback/capture_region.h"

namespace {

// The size of the original 32-bit capture buffer description.
constexpr DWORD kCaptureDescriptionBytes = 28;

// The engine starts with this compression type code (MS ADPCM); each talk-back connection
// selects the one its server names.
constexpr int kInitialCompressType = 1;

}  // namespace

CAudioCapture::CAudioCapture() : compressType(kInitialCompressType) {}

CAudioCapture::~CAudioCapture() {
    Stop();
}

void CAudioCapture::SetDevice(const SoundDeviceChoice& device) {
    std::lock_guard<std::mutex> lock(deviceChoiceLock);
    deviceChoice = device;
}

// A failure returns with whatever was already opened still held; the next Init or Stop releases
// it. The thread has to end first, since it reads the buffer that ReleaseDevice frees.
BOOL CAudioCapture::Init(int blockSize) {
    std::lock_guard<std::mutex> lock(deviceLock);
    EndCaptureThread();
    ReleaseDevice();
    nextOffset = 0;
    captureFormat = kPcmFormat;
    {
        std::unique_lock<std::shared_mutex> held(compressorLock);
        if (compressor == nullptr) {
            compressor = std::make_unique<CAudioCompressor>();
            // A new compressor starts with its own default format, so the code kept by
            // SetCompressType is applied here; an existing one has already received it.
            compressor->SetCompressType(compressType);
        }
        compressor->ResetQueue();
        compressor->SetSourceFormat(captureFormat);
    }

    SoundDeviceChoice chosen;
    {
        std::lock_guard<std::mutex> choiceLock(deviceChoiceLock);
        chosen = deviceChoice;
    }
    if (FAILED(DirectSoundCaptureCreate(&chosen, &device, nullptr))) {
        device = nullptr;
        OutputDebugString("Can't Initialize the DSound Capture system \n");
        return FALSE;
    }
    const DWORD bytes = 2 * static_cast<DWORD>(blockSize);
    description = DSCBUFFERDESC{};
    description.dwSize = kCaptureDescriptionBytes;
    description.dwFlags = DSCBCAPS_WAVEMAPPED;
    description.dwBufferBytes = bytes;
    description.lpwfxFormat = &captureFormat;
    const HRESULT created = device->CreateCaptureBuffer(&description, &buffer, nullptr);
    if (FAILED(created)) {
        buffer = nullptr;
        OutputDebugStringF("Error %d\n", static_cast<int>(created));
        return FALSE;
    }
    bufferSize = bytes & ~1u;

    // An event left set by an earlier buffer would wake the new thread before its first block is
    // full.
    for (CEvent* event : events) {
        event->ResetEvent();
    }
    // Each offset names the last byte of a half: with 1920-byte blocks, 1919 and 3839.
    notifications[0] = {static_cast<DWORD>(blockSize) - 1, &halfEvent};
    notifications[1] = {2 * static_cast<DWORD>(blockSize) - 1, &endEvent};
    notifications[2] = {DSBPN_OFFSETSTOP, &stopEvent};

    void* notifyObject = nullptr;
    if (FAILED(buffer->QueryInterface(IID_IDirectSoundNotify, &notifyObject))) {
        OutputDebugString("QueryInterface fail\n ");
        return FALSE;
    }
    auto* notify = static_cast<IDirectSoundNotify*>(notifyObject);
    const HRESULT set = notify->SetNotificationPositions(3, notifications);
    // Gives back the reference that QueryInterface added; the buffer itself stays held.
    notify->Release();
    if (FAILED(set)) {
        OutputDebugString("Set Notification fail\n ");
        return FALSE;
    }
    return TRUE;
}

void CAudioCapture::Start() {
    if (stopInProgress) {
        return;
    }
    std::lock_guard<std::mutex> lock(deviceLock);
    if (buffer == nullptr || FAILED(buffer->Start(DSCBSTART_LOOPING))) {
        OutputDebugString("Capture Buffer Start fail\n");
        return;
    }
    // Any earlier thread ends before running is set again, so one thread at a time advances
    // nextOffset. A block that completes before the new thread waits still wakes it, because the
    // event stays set until a wait consumes it.
    EndCaptureThread();
    running = TRUE;
    captureThread =
        AfxBeginThread(CaptureThreadProc, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    captureThread->ResumeThread();
}

BOOL CAudioCapture::Stop() {
    // Wakes a talk-back sender that waits for data, whatever follows.
    blockDoneEvent.SetEvent();
    // The exchange lets one caller in; a second gets FALSE at once, without waiting for the
    // release to finish.
    if (stopInProgress.exchange(TRUE)) {
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(deviceLock);
        EndCaptureThread();
        ReleaseDevice();
        for (CEvent* event : events) {
            event->ResetEvent();
        }
        // Taken after the thread has ended: ProcessBlock needs this lock shared, so holding it
        // exclusively during that wait could block both for good. It also waits out a GetChunk in
        // progress.
        std::unique_lock<std::shared_mutex> held(compressorLock);
        compressor.reset();
    }
    stopInProgress = FALSE;
    return TRUE;
}

// Leaves the buffer allocated and the capture thread waiting, so Start can run the same buffer
// again.
BOOL CAudioCapture::StopBuffer() {
    std::lock_guard<std::mutex> lock(deviceLock);
    if (buffer != nullptr) {
        buffer->Stop();
    }
    return TRUE;
}

BOOL CAudioCapture::GetChunk(BYTE** chunk, DWORD* length, SYSTEMTIME* timeStamp) {
    *length = 0;
    {
        std::shared_lock<std::shared_mutex> held(compressorLock);
        if (compressor != nullptr) {
            compressor->GetChunk(chunk, length, timeStamp);
        }
    }
    // The length decides, because the compressor leaves the pointer untouched when it takes
    // nothing.
    if (*length == 0) {
        *chunk = nullptr;
        return FALSE;
    }
    return TRUE;
}

void CAudioCapture::FreeChunk(BYTE* chunk) {
    ReleaseGlobalBuffer(chunk);
}

int CAudioCapture::ChunkCount() {
    std::shared_lock<std::shared_mutex> held(compressorLock);
    return compressor != nullptr ? compressor->ChunkCount() : 0;
}

// A shared hold is enough: the pointer is only read, and the ring has its own lock.
void CAudioCapture::ResetQueue() {
    std::shared_lock<std::shared_mutex> held(compressorLock);
    if (compressor != nullptr) {
        compressor->ResetQueue();
    }
}

BOOL CAudioCapture::SetCompressType(int code) {
    // Exclusive: the code is written, and the encoder is changed while nothing compresses.
    std::unique_lock<std::shared_mutex> held(compressorLock);
    compressType = code;
    if (compressor != nullptr) {
        compressor->SetCompressType(code);
    }
    return TRUE;
}

BOOL CAudioCapture::CanEncode() {
    std::shared_lock<std::shared_mutex> held(compressorLock);
    return compressor != nullptr ? compressor->encoder.CanOpenStream() : FALSE;
}

UINT CAudioCapture::CaptureThreadProc(void* parameter) {
    static_cast<CAudioCapture*>(parameter)->RunCaptureThread();
    return 1;
}

void CAudioCapture::RunCaptureThread() {
    while (running) {
        // The indexes follow the events array: 0 and 1 are the half and end of the buffer, 2
        // stopped, 3 quit. When several are set the lowest wins, so a block can be reported before
        // a quit; the running test then ends the loop without compressing it.
        const DWORD result = WaitForMultipleObjects(4, events, INFINITE);
        if (result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) {
            if (!running) {
                break;
            }
            ProcessBlock();
            blockDoneEvent.SetEvent();
        } else if (result == WAIT_OBJECT_0 + 3) {
            return;
        } else if (result != WAIT_OBJECT_0 + 2) {
            blockDoneEvent.SetEvent();
        }
        // The stopped event needs nothing: capture resumes only through Start.
    }
    blockDoneEvent.SetEvent();
}

void CAudioCapture::ProcessBlock() {
    std::shared_lock<std::shared_mutex> held(compressorLock);
    if (compressor != nullptr) {
        // nextOffset carries the position to the next call, so a late wake-up continues where the
        // last one left off.
        nextOffset = TakeCapturedRegion(buffer, bufferSize, nextOffset, *compressor);
    }
}

void CAudioCapture::EndCaptureThread() {
    running = FALSE;
    quitEvent.SetEvent();
    if (captureThread != nullptr) {
        captureThread->Wait(INFINITE);
        delete captureThread;
        captureThread = nullptr;
    }
    // With no thread to consume it, the event would stay set and end the next thread at its first
    // wait.
    quitEvent.ResetEvent();
}

// Nulling each pointer makes a repeated call harmless, as when Stop follows a failed Init.
void CAudioCapture::ReleaseDevice() {
    if (buffer != nullptr) {
        buffer->Stop();
        buffer->Release();
        buffer = nullptr;
    }
    if (device != nullptr) {
        device->Release();
        device = nullptr;
    }
    bufferSize = 0;
}
