#include "talkback/talkback_thread.h"

#include <cstdlib>
#include <span>

#include "control/notifications.h"
#include "control/tarvo_ctrl.h"
#include "platform/debug/debug_output.h"
#include "platform/net/address_resolution.h"
#include "platform/net/connection_stop.h"
#include "platform/net/winsock.h"
#include "talkback/talkback_messages.h"

namespace {

// What a step ends with. kGoOn lets the next step run; kEndQuietly ends the run with
// nothing posted; NOTIFY_TALKBACK_STOP ends it with 114 alone; kOldServer (a framed
// greeting too short to be one) posts 115 and 114 and says why to the debugger output; any
// other value is the notification that reports the failure, posted before 114.
using StepResult = UINT;
constexpr StepResult kGoOn = 0;
constexpr StepResult kEndQuietly = 1;
constexpr StepResult kOldServer = 2;

// One run of the talk-back thread: the control it serves and the connection it uses. The
// steps run in order on the talk-back thread; each returns kGoOn or how the run ends.
class TalkbackRun {
  public:
    explicit TalkbackRun(CTarvoCtrl& control)
        : control(control),
          capture(control.captureEngine),
          variant(TalkbackVariantFor(control.serverVersion.load())) {}

    StepResult PrepareCapture();
    StepResult Connect();
    StepResult SendOpeningByte();
    StepResult ReceiveAnswer();
    StepResult CheckRefusal();
    StepResult SendInfo();
    StepResult ApplyCompressType();
    StepResult StartCapture();
    StepResult Stream();
    void End(StepResult result);

  private:
    StepResult ReceiveLegacyAnswer();
    StepResult ReceiveGreeting();
    // The backlog rule, at every wake-up.
    void DropBacklog();
    // Sends the oldest chunk, if there is one, and counts its body in the two-way meter.
    StepResult SendNextChunk();
    void CloseConnection() { ::CloseConnection(control.talkbackSocket); }

    // Repeated until every byte is out; FALSE on an error (a send that moves nothing counts
    // as one, so that it can never repeat for ever).
    BOOL SendAll(const BYTE* data, size_t length);
    // FALSE when the connection closed or failed before `length` bytes came.
    BOOL ReceiveAll(BYTE* data, size_t length);
    // Reads and drops `length` bytes.
    BOOL ReceiveAndDrop(DWORD length);

    CTarvoCtrl& control;
    CAudioCapture& capture;
    const TalkbackVariant variant;
    SOCKET connection = INVALID_SOCKET;
    BYTE legacyAnswer[kTalkbackLegacyAnswerMaxSize] = {};
    int legacyAnswerLength = 0;
    // One chunk message at a time: the length field and the body.
    BYTE lengthField[kTalkbackLengthFieldMaxSize] = {};
    BYTE body[kTalkbackChunkBodyMaxSize] = {};
};

StepResult TalkbackRun::PrepareCapture() {
    const int blockSize = TalkbackBlockSize(variant);
    capture.StopBuffer();
    capture.Stop();
    control.talkbackBlockSize = blockSize;
    return capture.Init(blockSize) ? kGoOn : NOTIFY_REC_DEVICE_FAIL;
}

StepResult TalkbackRun::Connect() {
    connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connection == INVALID_SOCKET) {
        return NOTIFY_TALKBACK_CANNOT_CONNECT;
    }
    control.talkbackSocket = connection;

    sockaddr_in server{};
    server.sin_family = AF_INET;
    if (!ResolveIPv4Address(control.talkbackServerAddress.c_str(), &server.sin_addr.s_addr)) {
        return NOTIFY_TALKBACK_CANNOT_CONNECT;
    }
    // Text that is not a number gives port 0, as does a number no port can have, so that a
    // mistyped port fails to connect instead of reaching another port.
    const long port = std::atol(control.talkbackServerPort.c_str());
    server.sin_port = htons(port > 0 && port <= 65535 ? static_cast<u_short>(port) : 0);
    if (::connect(connection, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        return NOTIFY_TALKBACK_CANNOT_CONNECT;
    }
    return kGoOn;
}

StepResult TalkbackRun::SendOpeningByte() {
    const char opening = static_cast<char>(TalkbackOpeningByte(variant));
    return send(connection, &opening, 1, 0) == 1 ? kGoOn : NOTIFY_TALKBACK_CANNOT_CONNECT;
}

StepResult TalkbackRun::ReceiveAnswer() {
    return variant == TalkbackVariant::kLegacy ? ReceiveLegacyAnswer() : ReceiveGreeting();
}

StepResult TalkbackRun::ReceiveLegacyAnswer() {
    // One receive: a server answers with one or two bytes at once.
    legacyAnswerLength = recv(connection, reinterpret_cast<char*>(legacyAnswer),
                              static_cast<int>(sizeof legacyAnswer), 0);
    return legacyAnswerLength > 0 ? kGoOn : NOTIFY_TALKBACK_CANNOT_CONNECT;
}

StepResult TalkbackRun::ReceiveGreeting() {
    BYTE field[4];
    if (!ReceiveAll(field, sizeof field)) {
        return NOTIFY_TALKBACK_CANNOT_CONNECT;
    }
    const DWORD length = TalkbackReadLength(field);
    if (length < kTalkbackGreetingSize) {
        return kOldServer;
    }
    // Only the first 36 bytes mean anything to the control; the rest is read and dropped.
    if (!ReceiveAll(control.talkbackGreeting, kTalkbackGreetingSize) ||
        !ReceiveAndDrop(length - static_cast<DWORD>(kTalkbackGreetingSize))) {
        return NOTIFY_TALKBACK_CANNOT_CONNECT;
    }
    return kGoOn;
}

StepResult TalkbackRun::CheckRefusal() {
    if (variant == TalkbackVariant::kLegacy) {
        const TalkbackLegacyAnswer answer = TalkbackParseLegacyAnswer(
            std::span<const BYTE>(legacyAnswer, static_cast<size_t>(legacyAnswerLength)));
        if (answer.refused) {
            control.talkbackUserCount = answer.userCount;
            return NOTIFY_TALKBACK_TOO_MANY_USERS;
        }
        return kGoOn;
    }
    TalkbackGreeting greeting{};
    TalkbackParseGreeting(control.talkbackGreeting, &greeting);
    if (greeting.status == kTalkbackStatusTooManyUsers) {
        control.talkbackUserCount = greeting.userCount;
        return NOTIFY_TALKBACK_TOO_MANY_USERS;
    }
    return kGoOn;
}

StepResult TalkbackRun::SendInfo() {
    if (variant == TalkbackVariant::kLegacy) {
        return kGoOn;
    }
    // The code in force before this connection's greeting is applied.
    TalkbackWriteInfo(control.talkbackInfo, control.talkbackCompressType,
                      control.talkbackBlockSize);
    BYTE field[4];
    TalkbackWriteLength(field, kTalkbackInfoSize);
    if (!SendAll(field, sizeof field) || !SendAll(control.talkbackInfo, kTalkbackInfoSize)) {
        return NOTIFY_TALKBACK_CANNOT_CONNECT;
    }
    return kGoOn;
}

StepResult TalkbackRun::ApplyCompressType() {
    if (variant == TalkbackVariant::kFramed) {
        TalkbackGreeting greeting{};
        TalkbackParseGreeting(control.talkbackGreeting, &greeting);
        control.talkbackCompressType = greeting.audioType;
        return kGoOn;
    }
    const TalkbackLegacyAnswer answer = TalkbackParseLegacyAnswer(
        std::span<const BYTE>(legacyAnswer, static_cast<size_t>(legacyAnswerLength)));
    if (answer.namesCode) {
        control.talkbackCompressType = answer.code;
    }
    return kGoOn;
}

StepResult TalkbackRun::StartCapture() {
    capture.SetCompressType(control.talkbackCompressType);
    capture.ResetQueue();
    capture.Start();
    return kGoOn;
}

StepResult TalkbackRun::Stream() {
    if (!control.talkbackRunning) {
        CloseConnection();
        return kEndQuietly;
    }
    for (;;) {
        const DWORD waited =
            WaitForSingleObject(&capture.blockDoneEvent, kTalkbackBlockWaitMilliseconds);
        if (waited == WAIT_TIMEOUT) {
            DropBacklog();
            if (control.talkbackRunning) {
                continue;
            }
            return NOTIFY_TALKBACK_STOP;
        }
        // Whoever cleared the flag closes the connection.
        if (!control.talkbackRunning) {
            return kEndQuietly;
        }
        DropBacklog();
        const StepResult sent = SendNextChunk();
        if (sent != kGoOn) {
            return sent;
        }
        if (!control.talkbackRunning) {
            CloseConnection();
            return kEndQuietly;
        }
    }
}

void TalkbackRun::DropBacklog() {
    if (capture.ChunkCount() <= kTalkbackBacklogLimit) {
        return;
    }
    while (capture.ChunkCount() > kTalkbackBacklogKeep) {
        BYTE* chunk = nullptr;
        DWORD length = 0;
        SYSTEMTIME timeStamp{};
        if (!capture.GetChunk(&chunk, &length, &timeStamp)) {
            return;  // nothing could be taken: the rest waits for the next wake-up
        }
        capture.FreeChunk(chunk);
    }
}

StepResult TalkbackRun::SendNextChunk() {
    BYTE* chunk = nullptr;
    DWORD length = 0;
    SYSTEMTIME timeStamp{};
    if (!capture.GetChunk(&chunk, &length, &timeStamp)) {
        return kGoOn;
    }
    const size_t bodyLength =
        TalkbackWriteChunkBody(body, std::span<const BYTE>(chunk, length), timeStamp);
    if (bodyLength == 0) {
        capture.FreeChunk(chunk);  // larger than any capture block: not a chunk to send
        return kGoOn;
    }
    const size_t fieldLength =
        TalkbackWriteChunkLength(variant, static_cast<DWORD>(bodyLength), lengthField);
    if (!SendAll(lengthField, fieldLength)) {
        capture.FreeChunk(chunk);
        return NOTIFY_TALKBACK_SEND_FAILED;
    }
    const BOOL sent = SendAll(body, bodyLength);
    capture.FreeChunk(chunk);
    if (!sent) {
        return NOTIFY_TALKBACK_SEND_FAILED;
    }
    control.meterLock.Lock();
    // Wraps as a 32-bit counter would when no reading empties it for a long time.
    control.twoWayBytes =
        static_cast<LONG>(static_cast<DWORD>(control.twoWayBytes) + static_cast<DWORD>(bodyLength));
    control.meterLock.Unlock();
    return kGoOn;
}

void TalkbackRun::End(StepResult result) {
    // A run that a new one replaces ends in silence: its late notifications would stop the
    // new run.
    if (result != kEndQuietly && !control.talkbackSuperseded) {
        if (result != NOTIFY_TALKBACK_STOP) {
            control.PostNotification(result == kOldServer ? NOTIFY_TALKBACK_CANNOT_CONNECT
                                                          : result);
        }
        control.PostNotification(NOTIFY_TALKBACK_STOP);
    }
    if (result == kOldServer) {
        OutputDebugString("Connect to old Audio Server, Disconnect..\n");
    }
}

BOOL TalkbackRun::SendAll(const BYTE* data, size_t length) {
    while (length > 0) {
        const int sent =
            send(connection, reinterpret_cast<const char*>(data), static_cast<int>(length), 0);
        if (sent <= 0) {
            return FALSE;
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return TRUE;
}

BOOL TalkbackRun::ReceiveAll(BYTE* data, size_t length) {
    while (length > 0) {
        const int got =
            recv(connection, reinterpret_cast<char*>(data), static_cast<int>(length), 0);
        if (got <= 0) {
            return FALSE;
        }
        data += got;
        length -= static_cast<size_t>(got);
    }
    return TRUE;
}

BOOL TalkbackRun::ReceiveAndDrop(DWORD length) {
    BYTE dropped[512];
    while (length > 0) {
        const DWORD part = length < sizeof dropped ? length : static_cast<DWORD>(sizeof dropped);
        if (!ReceiveAll(dropped, part)) {
            return FALSE;
        }
        length -= part;
    }
    return TRUE;
}

}  // namespace

UINT TalkbackThread(void* parameter) {
    CTarvoCtrl& control = *static_cast<CTarvoCtrl*>(parameter);
    TalkbackRun run(control);
    // Each step runs only when the one before it succeeded.
    StepResult result = run.PrepareCapture();
    for (StepResult (TalkbackRun::*step)() :
         {&TalkbackRun::Connect, &TalkbackRun::SendOpeningByte, &TalkbackRun::ReceiveAnswer,
          &TalkbackRun::CheckRefusal, &TalkbackRun::SendInfo, &TalkbackRun::ApplyCompressType,
          &TalkbackRun::StartCapture, &TalkbackRun::Stream}) {
        if (result != kGoOn) {
            break;
        }
        result = (run.*step)();
    }
    run.End(result);
    return 0;
}
