#include "hqm/data_thread.h"

#include <span>

#include "common/connection_steps.h"
#include "hqm/hqm_framing.h"
#include "hqm/hqm_link.h"
#include "hqm/hqm_messages.h"
#include "platform/net/address_resolution.h"
#include "platform/net/winsock.h"

namespace {

// How a step of the data thread ends the thread: the opening failed (reported), the
// connection ended after an end of data (nothing reported; the engine is silenced), or it
// was lost (reported; the engine is silenced).
enum class DataOutcome { kGoOn, kLinkFailed, kConnectionEnded, kConnectionLost };

// One run of the data thread over one data connection: the receive area, reused for every
// frame, the time stamp of the last converted frame and whether playback has not yet
// started once.
class DataConnection {
  public:
    explicit DataConnection(HQMLink& link) : link(link), engine(link.engine) {
        CSingleLock guard(link.commandLock);
        greeting = link.greeting;  // stored by the command thread before it started this one
    }

    void Run() {
        using Step = DataOutcome (DataConnection::*)();
        static constexpr Step kSteps[] = {
            &DataConnection::CreateSocket,      &DataConnection::Connect,
            &DataConnection::SendOpening,       &DataConnection::SendLogin,
            &DataConnection::ReceiveLoginReply, &DataConnection::PrepareEngine,
            &DataConnection::ReceiveFrames,
        };
        const DataOutcome outcome = RunConnectionSteps(*this, kSteps);
        if (outcome != DataOutcome::kConnectionEnded) {
            link.Report(HQMLinkReport::kLinkFailed);
        }
        if (outcome == DataOutcome::kLinkFailed) {
            return;
        }
        // Silences the output; dataSocket stays open for the disconnect sequence to close.
        engine.StopPlayback();
    }

  private:
    // The framing's send and receive calls over the data socket.
    struct SocketSender {
        HQMLink& link;
        int operator()(const BYTE* data, int length) const {
            return send(link.dataSocket.load(), reinterpret_cast<const char*>(data), length, 0);
        }
    };
    struct SocketReceiver {
        HQMLink& link;
        int operator()(BYTE* buffer, int length) const {
            return recv(link.dataSocket.load(), reinterpret_cast<char*>(buffer), length, 0);
        }
    };

    static constexpr DataOutcome kGoOn = DataOutcome::kGoOn;
    static constexpr DataOutcome kFailed = DataOutcome::kLinkFailed;

    DataOutcome CreateSocket() {
        const SOCKET opened = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (opened == INVALID_SOCKET) {
            return kFailed;
        }
        link.dataSocket = opened;
        return SetLinkSocketOptions(opened) == 0 ? kGoOn : kFailed;
    }

    DataOutcome Connect() {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<u_short>(link.port));
        if (!ResolveIPv4Address(link.address.c_str(), &server.sin_addr.s_addr)) {
            return kFailed;
        }
        return connect(link.dataSocket.load(), reinterpret_cast<const sockaddr*>(&server),
                       sizeof server) == 0
                   ? kGoOn
                   : kFailed;
    }

    DataOutcome SendOpening() {
        return HQMSendOpeningByte(SocketSender{link}, kHQMDataOpening) ? kGoOn : kFailed;
    }

    DataOutcome SendLogin() {
        BYTE login[kHQMDataLoginRequestSize];
        HQMWriteDataLoginRequest(login, greeting);
        return HQMSendFramed(SocketSender{link}, login) ? kGoOn : kFailed;
    }

    // The reply's bytes mean nothing to the control; its arrival completes the login.
    DataOutcome ReceiveLoginReply() {
        BYTE reply[kHQMDataLoginReplySize];
        DWORD replyLength = 0;
        return HQMReceiveFramed(SocketReceiver{link}, reply, kHQMDataLoginReplyLimits, &replyLength)
                   ? kGoOn
                   : kFailed;
    }

    DataOutcome PrepareEngine() {
        engine.SetBlockSize(kHQMEngineBlockSize);
        // Without a device the audio is still queued; StartPlayback then does nothing. The
        // host hears of it, since it would otherwise wait for sound that never comes.
        if (!engine.OpenDevice()) {
            link.Report(HQMLinkReport::kDeviceFailed);
        }
        engine.SetDecodeType(greeting.audioType);
        return kGoOn;
    }

    // Frames until a receive fails (the disconnect sequence closes dataSocket to end it) or
    // the link is found stopped. A frame the framing refuses (a length word above the
    // receive area, an empty body) fails its receive, which ends the connection like any
    // other broken stream. An end is a lost link unless the last frame was an end of data;
    // a silent server is legal (no time limit).
    DataOutcome ReceiveFrames() {
        while (link.running) {
            DWORD length = 0;
            if (!HQMReceiveFramed(SocketReceiver{link}, receiveArea, kHQMAudioFrameLimits,
                                  &length)) {
                break;
            }
            if (HandleFrame(length)) {
                StartWhenBuffered();
            }
        }
        return endOfDataLast || !link.running ? DataOutcome::kConnectionEnded
                                              : DataOutcome::kConnectionLost;
    }

    // One received frame. A frame whose fields do not fit its length (an audioLength beyond
    // the frame, a silence or audio frame shorter than its 37-byte header) is dropped:
    // nothing outside the receive area is read. FALSE for an end of data, which skips the
    // start check.
    BOOL HandleFrame(DWORD length) {
        HQMAudioFrame frame{};
        if (!HQMParseAudioFrame(std::span<const BYTE>(receiveArea, length), &frame)) {
            return TRUE;
        }
        endOfDataLast = frame.frameType == kHQMFrameEndOfData;
        if (frame.frameType == kHQMFrameSilence) {
            timeStamp = frame.time;
            if (QueueHasRoom()) {
                engine.InsertSilence(16, kHQMSilenceBytes, timeStamp);
            }
            return TRUE;
        }
        if (frame.frameType == kHQMFrameEndOfData) {
            EndOfData();
            return FALSE;
        }
        // Audio that comes while the queue is full is dropped.
        if (QueueHasRoom()) {
            timeStamp = frame.time;
            engine.AddCompressed(frame.audio, frame.audioLength, timeStamp);
        }
        return TRUE;
    }

    BOOL QueueHasRoom() { return engine.QueueCount() < kHQMQueueLimit; }

    // Starts playback once enough is queued. StartPlayback waits for playerLock at most
    // 10 ms and is tried again after the next frame; kPlaybackStarted goes out the first
    // time either way.
    void StartWhenBuffered() {
        if (engine.IsPlaying() || engine.QueueCount() < kHQMStartThreshold) {
            return;
        }
        if (engine.playerLock.Lock(kHQMStartLockMilliseconds)) {
            engine.StartPlayback();
            engine.playerLock.Unlock();
        }
        if (firstStart) {
            firstStart = FALSE;
            link.Report(HQMLinkReport::kPlaybackStarted);
        }
    }

    // End of data: the engine's StopPlayback takes playerLock without a time-out for the
    // part that must not overlap a StartPlayback and lets it go before it waits for its
    // playback thread, so the lock is never held across that wait.
    void EndOfData() {
        link.Report(HQMLinkReport::kEndOfData);
        engine.StopPlayback();
    }

    HQMLink& link;
    CAudioPlayer& engine;
    HQMGreeting greeting{};
    BYTE receiveArea[kHQMAudioFrameMaxSize] = {};
    SYSTEMTIME timeStamp{};
    BOOL firstStart = TRUE;
    // The last frame that parsed was an end of data: the server may close after it.
    BOOL endOfDataLast = FALSE;
};

}  // namespace

UINT HQMDataThread(void* parameter) {
    DataConnection(*static_cast<HQMLink*>(parameter)).Run();
    return 0;
}
