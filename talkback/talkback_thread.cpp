#include "talkback/talkback_thread.h"

#include <cstdlib>
#include <cstring>
#include <span>

#include "common/connection_steps.h"
#include "platform/debug/debug_output.h"
#include "platform/net/address_resolution.h"
#include "platform/net/connection_stop.h"
#include "platform/net/winsock.h"
#include "talkback/talkback_link.h"
#include "talkback/talkback_messages.h"

namespace {

// How a step ends the run, if it does: kEndQuietly reports nothing; kStopped reports
// kStopped alone; kOldServer (a framed greeting too short to be one) reports
// kCannotConnect and kStopped and says why to the debugger output (so does a length word
// that did not come whole); each other value names the failure reported before kStopped.
enum class TalkbackOutcome {
    kGoOn,
    kEndQuietly,
    kStopped,
    kOldServer,
    kDeviceFailed,
    kCannotConnect,
    kSendFailed,
    kTooManyUsers,
};

using StepResult = TalkbackOutcome;
constexpr StepResult kGoOn = TalkbackOutcome::kGoOn;
constexpr StepResult kEndQuietly = TalkbackOutcome::kEndQuietly;
constexpr StepResult kOldServer = TalkbackOutcome::kOldServer;

// One run of the talk-back thread: the link it serves and the connection it uses. The
// steps run in order on the talk-back thread; each returns kGoOn or how the run ends.
class TalkbackRun {
  public:
    explicit TalkbackRun(TalkbackLink& link)
        : link(link),
          capture(link.capture),
          variant(TalkbackVariantFor(link.serverVersion.load())) {}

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
    void CloseConnection() { ::CloseConnection(link.socket); }

    // One send of the whole message (the socket layer's send returns only when every byte
    // is out); FALSE on an error.
    BOOL Send(const BYTE* data, size_t length);
    // FALSE when the connection closed or failed before `length` bytes came.
    BOOL ReceiveAll(BYTE* data, size_t length);
    // Reads and drops `length` bytes.
    BOOL ReceiveAndDrop(DWORD length);

    TalkbackLink& link;
    CAudioCapture& capture;
    const TalkbackVariant variant;
    SOCKET connection = INVALID_SOCKET;
    BYTE legacyAnswer[kTalkbackLegacyAnswerMaxSize] = {};
    int legacyAnswerLength = 0;
    // One chunk message at a time: the length field and the body, then both in one buffer.
    BYTE lengthField[kTalkbackLengthFieldMaxSize] = {};
    BYTE body[kTalkbackChunkBodyMaxSize] = {};
    BYTE message[kTalkbackLengthFieldMaxSize + kTalkbackChunkBodyMaxSize] = {};
};

StepResult TalkbackRun::PrepareCapture() {
    const int blockSize = TalkbackBlockSize(variant);
    capture.StopBuffer();
    capture.Stop();
    link.blockSize = blockSize;
    return capture.Init(blockSize) ? kGoOn : TalkbackOutcome::kDeviceFailed;
}

StepResult TalkbackRun::Connect() {
    connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connection == INVALID_SOCKET) {
        return TalkbackOutcome::kCannotConnect;
    }
    link.socket = connection;
    if (SetLinkSocketOptions(connection) != 0) {
        return TalkbackOutcome::kCannotConnect;
    }

    sockaddr_in server{};
    server.sin_family = AF_INET;
    if (!ResolveIPv4Address(link.serverAddress.c_str(), &server.sin_addr.s_addr)) {
        return TalkbackOutcome::kCannotConnect;
    }
    // Text that is not a number gives port 0, as does a number no port can have, so that a
    // mistyped port fails to connect instead of reaching another port.
    const long port = std::atol(link.serverPort.c_str());
    server.sin_port = htons(port > 0 && port <= 65535 ? static_cast<u_short>(port) : 0);
    if (::connect(connection, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        return TalkbackOutcome::kCannotConnect;
    }
    return kGoOn;
}

StepResult TalkbackRun::SendOpeningByte() {
    const char opening = static_cast<char>(TalkbackOpeningByte(variant));
    return send(connection, &opening, 1, 0) == 1 ? kGoOn : TalkbackOutcome::kCannotConnect;
}

StepResult TalkbackRun::ReceiveAnswer() {
    return variant == TalkbackVariant::kLegacy ? ReceiveLegacyAnswer() : ReceiveGreeting();
}

StepResult TalkbackRun::ReceiveLegacyAnswer() {
    // One receive: a server answers with one or two bytes at once.
    legacyAnswerLength = recv(connection, reinterpret_cast<char*>(legacyAnswer),
                              static_cast<int>(sizeof legacyAnswer), 0);
    return legacyAnswerLength > 0 ? kGoOn : TalkbackOutcome::kCannotConnect;
}

StepResult TalkbackRun::ReceiveGreeting() {
    BYTE field[4];
    if (!ReceiveAll(field, sizeof field)) {
        // A server that closes before a whole length word is no framed server either.
        return link.running ? kOldServer : TalkbackOutcome::kCannotConnect;
    }
    const DWORD length = TalkbackReadLength(field);
    if (length < kTalkbackGreetingSize) {
        return kOldServer;
    }
    // Only the first 36 bytes mean anything to the control; the rest is read and dropped.
    if (!ReceiveAll(link.greeting, kTalkbackGreetingSize) ||
        !ReceiveAndDrop(length - static_cast<DWORD>(kTalkbackGreetingSize))) {
        return TalkbackOutcome::kCannotConnect;
    }
    return kGoOn;
}

StepResult TalkbackRun::CheckRefusal() {
    if (variant == TalkbackVariant::kLegacy) {
        const TalkbackLegacyAnswer answer = TalkbackParseLegacyAnswer(
            std::span<const BYTE>(legacyAnswer, static_cast<size_t>(legacyAnswerLength)));
        if (answer.refused) {
            link.userCount = answer.userCount;
            return TalkbackOutcome::kTooManyUsers;
        }
        return kGoOn;
    }
    TalkbackGreeting greeting{};
    TalkbackParseGreeting(link.greeting, &greeting);
    if (greeting.status == kTalkbackStatusTooManyUsers) {
        link.userCount = greeting.userCount;
        return TalkbackOutcome::kTooManyUsers;
    }
    return kGoOn;
}

StepResult TalkbackRun::SendInfo() {
    if (variant == TalkbackVariant::kLegacy) {
        return kGoOn;
    }
    // The code in force before this connection's greeting is applied.
    TalkbackWriteInfo(link.info, link.compressType, link.blockSize);
    BYTE framed[4 + kTalkbackInfoSize];
    TalkbackWriteLength(std::span<BYTE, 4>(framed, 4), kTalkbackInfoSize);
    std::memcpy(framed + 4, link.info, kTalkbackInfoSize);
    return Send(framed, sizeof framed) ? kGoOn : TalkbackOutcome::kCannotConnect;
}

StepResult TalkbackRun::ApplyCompressType() {
    if (variant == TalkbackVariant::kFramed) {
        TalkbackGreeting greeting{};
        TalkbackParseGreeting(link.greeting, &greeting);
        link.compressType = greeting.audioType;
        return kGoOn;
    }
    const TalkbackLegacyAnswer answer = TalkbackParseLegacyAnswer(
        std::span<const BYTE>(legacyAnswer, static_cast<size_t>(legacyAnswerLength)));
    if (answer.namesCode) {
        link.compressType = answer.code;
    }
    return kGoOn;
}

// A code whose encoding stream cannot be opened (WMA, which the codecs only decode) would
// send nothing for ever: the run fails as a connection that cannot be had.
StepResult TalkbackRun::StartCapture() {
    capture.SetCompressType(link.compressType);
    if (!capture.CanEncode()) {
        OutputDebugStringF("Talk-back cannot encode compression type %ld, Disconnect..\n",
                           static_cast<long>(link.compressType));
        return TalkbackOutcome::kCannotConnect;
    }
    capture.ResetQueue();
    capture.Start();
    return kGoOn;
}

StepResult TalkbackRun::Stream() {
    if (!link.running) {
        CloseConnection();
        return kEndQuietly;
    }
    for (;;) {
        const DWORD waited =
            WaitForSingleObject(&capture.blockDoneEvent, kTalkbackBlockWaitMilliseconds);
        if (waited == WAIT_TIMEOUT) {
            DropBacklog();
            if (link.running) {
                continue;
            }
            return TalkbackOutcome::kStopped;
        }
        // Whoever cleared the flag closes the connection.
        if (!link.running) {
            return kEndQuietly;
        }
        DropBacklog();
        const StepResult sent = SendNextChunk();
        if (sent != kGoOn) {
            return sent;
        }
        if (!link.running) {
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
    std::memcpy(message, lengthField, fieldLength);
    std::memcpy(message + fieldLength, body, bodyLength);
    const BOOL sent = Send(message, fieldLength + bodyLength);
    capture.FreeChunk(chunk);
    if (!sent) {
        return TalkbackOutcome::kSendFailed;
    }
    link.CountSent(static_cast<DWORD>(bodyLength));
    return kGoOn;
}

void TalkbackRun::End(StepResult result) {
    if (result == kOldServer) {
        OutputDebugString("Connect to old Audio Server, Disconnect..\n");
    }
    // A run that a new one replaces ends in silence: its late notifications would stop the
    // new run.
    if (result != kEndQuietly && !link.superseded) {
        switch (result) {
            case TalkbackOutcome::kOldServer:
            case TalkbackOutcome::kCannotConnect:
                link.Report(TalkbackReport::kCannotConnect);
                break;
            case TalkbackOutcome::kDeviceFailed:
                link.Report(TalkbackReport::kDeviceFailed);
                break;
            case TalkbackOutcome::kSendFailed:
                link.Report(TalkbackReport::kSendFailed);
                break;
            case TalkbackOutcome::kTooManyUsers:
                link.Report(TalkbackReport::kTooManyUsers);
                break;
            case TalkbackOutcome::kGoOn:
            case TalkbackOutcome::kEndQuietly:
            case TalkbackOutcome::kStopped:
                break;
        }
        link.Report(TalkbackReport::kStopped);
    }
}

BOOL TalkbackRun::Send(const BYTE* data, size_t length) {
    return send(connection, reinterpret_cast<const char*>(data), static_cast<int>(length), 0) ==
                   static_cast<int>(length)
               ? TRUE
               : FALSE;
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
    TalkbackRun run(*static_cast<TalkbackLink*>(parameter));
    using Step = StepResult (TalkbackRun::*)();
    static constexpr Step kSteps[] = {
        &TalkbackRun::PrepareCapture,    &TalkbackRun::Connect,      &TalkbackRun::SendOpeningByte,
        &TalkbackRun::ReceiveAnswer,     &TalkbackRun::CheckRefusal, &TalkbackRun::SendInfo,
        &TalkbackRun::ApplyCompressType, &TalkbackRun::StartCapture, &TalkbackRun::Stream,
    };
    // Each step runs only when the one before it went on.
    run.End(RunConnectionSteps(run, kSteps));
    return 0;
}
