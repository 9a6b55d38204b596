#include "hqm/data_thread.h"

#include <cstring>
#include <span>

#include "control/notifications.h"
#include "control/tarvo_ctrl.h"
#include "hqm/hqm_framing.h"
#include "hqm/hqm_messages.h"
#include "platform/net/address_resolution.h"
#include "platform/net/winsock.h"

namespace {

// What one data thread keeps between frames: the receive area, reused for every frame, the
// time stamp of the last converted frame and whether playback has not yet started once.
struct DataThreadState {
    BYTE receiveArea[kHQMAudioFrameMaxSize];
    SYSTEMTIME timeStamp;
    BOOL firstStart;
};

int ReceiveData(CTarvoCtrl* control, BYTE* buffer, int length) {
    return recv(control->dataSocket.load(), reinterpret_cast<char*>(buffer), length, 0);
}

int SendData(CTarvoCtrl* control, const BYTE* data, int length) {
    return send(control->dataSocket.load(), reinterpret_cast<const char*>(data), length, 0);
}

// Socket, address, connect, opening byte, data login and its reply. FALSE at the first
// step that fails.
BOOL OpenDataConnection(CTarvoCtrl* control) {
    const SOCKET opened = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (opened == INVALID_SOCKET) {
        return FALSE;
    }
    control->dataSocket = opened;

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<u_short>(control->hqmPort));
    if (!ResolveIPv4Address(control->hqmAddress.c_str(), &server.sin_addr.s_addr)) {
        return FALSE;
    }
    if (connect(control->dataSocket.load(), reinterpret_cast<const sockaddr*>(&server),
                sizeof server) != 0) {
        return FALSE;
    }

    auto send = [control](const BYTE* data, int length) { return SendData(control, data, length); };
    if (!HQMSendOpeningByte(send, kHQMDataOpening)) {
        return FALSE;
    }
    HQMGreeting greeting{};
    HQMParseGreeting(control->greeting, &greeting);
    BYTE login[kHQMDataLoginRequestSize];
    HQMWriteDataLoginRequest(login, greeting);
    if (!HQMSendFramed(send, login)) {
        return FALSE;
    }

    // The reply's bytes mean nothing to the control; its arrival completes the login.
    auto receive = [control](BYTE* buffer, int length) {
        return ReceiveData(control, buffer, length);
    };
    BYTE reply[kHQMDataLoginReplySize];
    DWORD replyLength = 0;
    return HQMReceiveFramed(receive, reply, kHQMDataLoginReplyLimits, &replyLength);
}

void PrepareEngine(CTarvoCtrl* control) {
    HQMGreeting greeting{};
    HQMParseGreeting(control->greeting, &greeting);
    control->hqmEngine.SetBlockSize(kHQMEngineBlockSize);
    // Without a device the audio is still queued; StartPlayback then does nothing.
    control->hqmEngine.OpenDevice();
    control->hqmEngine.SetDecodeType(greeting.audioType);
}

BOOL QueueHasRoom(CTarvoCtrl* control) {
    return control->hqmEngine.QueueCount() < kHQMQueueLimit;
}

// Starts playback once enough is queued. StartPlayback waits for playerLock at most 10 ms
// and is tried again after the next frame; 123 goes out the first time either way.
void StartWhenBuffered(CTarvoCtrl* control, DataThreadState& state) {
    CAudioPlayer& engine = control->hqmEngine;
    if (engine.IsPlaying() || engine.QueueCount() < kHQMStartThreshold) {
        return;
    }
    if (engine.playerLock.Lock(kHQMStartLockMilliseconds)) {
        engine.StartPlayback();
        engine.playerLock.Unlock();
    }
    if (state.firstStart) {
        state.firstStart = FALSE;
        control->PostNotification(NOTIFY_HQM_PLAYBACK_STARTED);
    }
}

// End of data: the engine's StopPlayback takes playerLock without a time-out for the part
// that must not overlap a StartPlayback and lets it go before it waits for its playback
// thread, so the lock is never held across that wait.
void EndOfData(CTarvoCtrl* control) {
    control->PostNotification(NOTIFY_HQM_END_OF_DATA);
    control->hqmEngine.StopPlayback();
}

// One received frame. A frame whose fields do not fit its length (an audioLength beyond
// the frame, a silence or audio frame shorter than its 37-byte header) is dropped: nothing
// outside the receive area is read. Returns FALSE for an end of data, which skips the start
// check.
BOOL HandleFrame(CTarvoCtrl* control, DataThreadState& state, DWORD length) {
    HQMAudioFrame frame{};
    if (!HQMParseAudioFrame(std::span<const BYTE>(state.receiveArea, length), &frame)) {
        return TRUE;
    }
    if (frame.frameType == kHQMFrameSilence) {
        state.timeStamp = frame.time;
        if (QueueHasRoom(control)) {
            control->hqmEngine.InsertSilence(16, kHQMSilenceBytes, state.timeStamp);
        }
        return TRUE;
    }
    if (frame.frameType == kHQMFrameEndOfData) {
        EndOfData(control);
        return FALSE;
    }
    // Audio that comes while the queue is full is dropped.
    if (QueueHasRoom(control)) {
        state.timeStamp = frame.time;
        control->hqmEngine.AddCompressed(frame.audio, frame.audioLength, state.timeStamp);
    }
    return TRUE;
}

// Frames until a receive fails (the disconnect sequence closes dataSocket to end it) or
// hqmRunning is found clear. A frame longer than the receive area fails its receive, which
// ends the connection like any other broken stream.
void ReceiveFrames(CTarvoCtrl* control, DataThreadState& state) {
    auto receive = [control](BYTE* buffer, int length) {
        return ReceiveData(control, buffer, length);
    };
    while (control->hqmRunning) {
        DWORD length = 0;
        if (!HQMReceiveFramed(receive, state.receiveArea, kHQMAudioFrameLimits, &length)) {
            return;
        }
        if (HandleFrame(control, state, length)) {
            StartWhenBuffered(control, state);
        }
    }
}

}  // namespace

UINT HQMDataThread(void* parameter) {
    auto* control = static_cast<CTarvoCtrl*>(parameter);
    if (!OpenDataConnection(control)) {
        control->PostNotification(NOTIFY_HQM_FAILED);
        return 0;
    }
    PrepareEngine(control);

    DataThreadState state;
    std::memset(state.receiveArea, 0, sizeof state.receiveArea);
    state.timeStamp = SYSTEMTIME{};
    state.firstStart = TRUE;
    ReceiveFrames(control, state);

    // Silences the output; dataSocket stays open for the disconnect sequence to close.
    control->hqmEngine.StopPlayback();
    return 0;
}
