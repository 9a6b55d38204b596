#include "hqm/command_thread.h"

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/connection_steps.h"
#include "hqm/data_thread.h"
#include "hqm/hqm_framing.h"
#include "hqm/hqm_link.h"
#include "hqm/hqm_messages.h"
#include "platform/net/address_resolution.h"

namespace {

// How a step of the command thread ends the thread, if it does: quietly, or with the
// report named.
enum class CommandOutcome { kGoOn, kEndQuietly, kLinkFailed, kTooManyUsers };

std::string_view FieldText(const char* field, size_t size) {
    return std::string_view(field, strnlen(field, size));
}

// Clears a buffer that held a secret; the volatile stores are not optimised away.
void Wipe(BYTE* bytes, size_t size) {
    volatile BYTE* cleared = bytes;
    for (size_t i = 0; i < size; ++i) {
        cleared[i] = 0;
    }
}

// The framing's send and receive calls over one socket.
struct SocketSender {
    SOCKET connection;
    int operator()(const BYTE* data, int length) const {
        return send(connection, reinterpret_cast<const char*>(data), length, 0);
    }
};

struct SocketReceiver {
    SOCKET connection;
    int operator()(BYTE* buffer, int length) const {
        return recv(connection, reinterpret_cast<char*>(buffer), length, 0);
    }
};

// One run of the command thread over one command connection.
class CommandConnection {
  public:
    explicit CommandConnection(HQMLink& link) : link(link) {}

    void Run() {
        using Step = CommandOutcome (CommandConnection::*)();
        static constexpr Step kSteps[] = {
            &CommandConnection::CheckVersionSetting, &CommandConnection::CreateSocket,
            &CommandConnection::ResolveAddress,      &CommandConnection::Connect,
            &CommandConnection::SendOpeningByte,     &CommandConnection::ReceiveGreeting,
            &CommandConnection::CheckGreetingStatus, &CommandConnection::CheckGreetingVersion,
            &CommandConnection::SendLogin,           &CommandConnection::StartDataThread,
            &CommandConnection::ServeRequests,
        };
        switch (RunConnectionSteps(*this, kSteps)) {
            case CommandOutcome::kLinkFailed:
                link.Report(HQMLinkReport::kLinkFailed);
                break;
            case CommandOutcome::kTooManyUsers:
                link.Report(HQMLinkReport::kTooManyUsers);
                break;
            case CommandOutcome::kGoOn:
            case CommandOutcome::kEndQuietly:
                break;
        }
    }

  private:
    static constexpr CommandOutcome kGoOn = CommandOutcome::kGoOn;
    static constexpr CommandOutcome kEndQuietly = CommandOutcome::kEndQuietly;
    static constexpr CommandOutcome kEndFailed = CommandOutcome::kLinkFailed;

    CommandOutcome CheckVersionSetting() {
        return link.serverVersion.load() > kOldServerVersion ? kGoOn : kEndQuietly;
    }

    CommandOutcome CreateSocket() {
        connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (connection == INVALID_SOCKET) {
            return kEndFailed;
        }
        // From here the disconnect sequence can close it, which wakes every call below.
        link.commandSocket = connection;
        return SetLinkSocketOptions(connection) == 0 ? kGoOn : kEndFailed;
    }

    CommandOutcome ResolveAddress() {
        return ResolveIPv4Address(link.address.c_str(), &serverAddress) ? kGoOn : kEndFailed;
    }

    CommandOutcome Connect() {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<u_short>(link.port & 0xFFFF));
        target.sin_addr.s_addr = serverAddress;
        const int result =
            connect(connection, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        return result == 0 ? kGoOn : kEndFailed;
    }

    CommandOutcome SendOpeningByte() {
        return HQMSendOpeningByte(SocketSender{connection}, kHQMCommandOpening) ? kGoOn
                                                                                : kEndFailed;
    }

    CommandOutcome ReceiveGreeting() {
        BYTE area[kHQMGreetingSize];
        DWORD length = 0;
        if (!HQMReceiveFramed(SocketReceiver{connection}, area, kHQMGreetingLimits, &length) ||
            !HQMParseGreeting(std::span<const BYTE>(area, length), &greeting)) {
            return kEndFailed;
        }
        // Only a whole greeting replaces the stored one: the 120 handler reads its user
        // count, the data thread its link fields.
        CSingleLock guard(link.commandLock);
        link.greeting = greeting;
        return kGoOn;
    }

    // Too many users is examined before the version.
    CommandOutcome CheckGreetingStatus() {
        return greeting.status == kHQMStatusTooManyUsers ? CommandOutcome::kTooManyUsers : kGoOn;
    }

    CommandOutcome CheckGreetingVersion() {
        return greeting.serverVersion > kOldServerVersion ? kGoOn : kEndFailed;
    }

    // The server does not answer a login: it counts as done once it is sent.
    CommandOutcome SendLogin() {
        BYTE body[kHQMLoginRequestSize];
        HQMWriteLoginRequest(body, link.userName, link.password);
        const BOOL sent = Send(body);
        Wipe(body, sizeof body);  // it holds the password in clear text
        return sent ? kGoOn : kEndFailed;
    }

    // One data thread a link: a thread object that is still there (its connection broken
    // or not) keeps its place until the disconnect sequence deletes it.
    CommandOutcome StartDataThread() {
        if (link.dataThread == nullptr) {
            link.dataThread =
                AfxBeginThread(HQMDataThread, &link, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
            link.dataThread->ResumeThread();
        }
        return kGoOn;
    }

    // The last step: requests until the link stops or one fails. Between requests the
    // thread also waits for the connection: the server sends nothing unasked, so a
    // connection that became readable was closed or reset by the server, or carries bytes
    // out of step with its replies; either way the link is lost.
    CommandOutcome ServeRequests() {
        // The lowest index that is set wins: stop before play before sync.
        CEvent* const signals[] = {link.stopSignal.get(), link.playSignal.get(),
                                   link.syncSignal.get()};
        while (link.running) {
            // Between requests the server sends nothing: a readable connection is a lost one,
            // unless the disconnect sequence closed it.
            const DWORD signalled = WSAWaitForEventsOrReadable(connection, 3, signals, INFINITE);
            CommandOutcome result = kEndQuietly;
            if (signalled == WAIT_OBJECT_0 + 3 || signalled == WAIT_FAILED) {
                result = link.running ? kEndFailed : kEndQuietly;
            } else if (signalled == WAIT_OBJECT_0) {
                link.running = FALSE;
                link.stopSignal->ResetEvent();
                result = kGoOn;
            } else if (signalled == WAIT_OBJECT_0 + 1) {
                result = ServePlay();
            } else if (signalled == WAIT_OBJECT_0 + 2) {
                result = ServeSync();
            }
            if (result != kGoOn) {
                return result;
            }
        }
        return kEndQuietly;
    }

    CommandOutcome ServePlay() {
        // Cleared before the copy: a request made while this one is in flight is served
        // after it, and only its newest arguments are sent.
        link.playSignal->ResetEvent();
        char date[sizeof link.playDate];
        char startTime[sizeof link.playStartTime];
        char endTime[sizeof link.playEndTime];
        LONG index = 0;
        int16_t camera = 0;
        {
            CSingleLock guard(link.commandLock);
            std::memcpy(date, link.playDate, sizeof date);
            std::memcpy(startTime, link.playStartTime, sizeof startTime);
            std::memcpy(endTime, link.playEndTime, sizeof endTime);
            index = link.playIndex;
            camera = link.playCamera;
        }
        BYTE request[kHQMPlayRequestSize];
        HQMWritePlayRequest(request, FieldText(date, sizeof date),
                            FieldText(startTime, sizeof startTime),
                            FieldText(endTime, sizeof endTime), index, camera, greeting);
        if (!Send(request)) {
            return kEndFailed;
        }
        DWORD length = 0;
        HQMPlayReply reply{};
        // A reply too short to hold its count is a failed message like an empty one.
        if (!HQMReceiveFramed(SocketReceiver{connection}, replyArea, kHQMPlayReplyLimits,
                              &length) ||
            !HQMParsePlayReply(std::span<const BYTE>(replyArea.data(), length), &reply)) {
            return kEndFailed;
        }
        {
            CSingleLock guard(link.commandLock);
            link.recordingCount = reply.count;
            if (reply.count > 0) {
                link.recordingList.assign(replyArea.begin(), replyArea.begin() + length);
            }
        }
        link.Report(reply.count > 0 ? HQMLinkReport::kRecordingList : HQMLinkReport::kNoRecordings);
        return kGoOn;
    }

    // The server does not answer a time synchronisation.
    CommandOutcome ServeSync() {
        link.syncSignal->ResetEvent();
        std::string time;
        {
            CSingleLock guard(link.commandLock);
            time = link.syncTimeText;
        }
        BYTE request[kHQMTimeSyncRequestSize];
        HQMWriteTimeSyncRequest(request, time);
        return Send(request) ? kGoOn : kEndFailed;
    }

    BOOL Send(std::span<const BYTE> body) { return HQMSendFramed(SocketSender{connection}, body); }

    HQMLink& link;
    // The thread's own handle of commandSocket: once the disconnect sequence has closed
    // it, every call on it fails at once, and the handle is never reused.
    SOCKET connection = INVALID_SOCKET;
    ULONG serverAddress = 0;  // network byte order
    HQMGreeting greeting{};   // parsed from this connection's greeting
    std::vector<BYTE> replyArea = std::vector<BYTE>(kHQMPlayReplyMaxSize);
};

}  // namespace

UINT HQMCommandThread(void* parameter) {
    CommandConnection(*static_cast<HQMLink*>(parameter)).Run();
    return 0;
}
