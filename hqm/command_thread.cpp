#include "hqm/command_thread.h"

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/notifications.h"
#include "control/tarvo_ctrl.h"
#include "hqm/data_thread.h"
#include "hqm/hqm_framing.h"
#include "hqm/hqm_messages.h"
#include "platform/net/address_resolution.h"

namespace {

// The control's server version setting, and the version a greeting announces, must be
// above this for the link to run.
constexpr LONG kOldServerVersion = 6100;

// What a step leaves the thread to do: post `notification` (none when 0), then go on or
// end.
struct StepResult {
    bool goOn;
    UINT notification;
};

constexpr StepResult kGoOn{true, 0};
constexpr StepResult kEndQuietly{false, 0};
constexpr StepResult kEndFailed{false, NOTIFY_HQM_FAILED};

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
    explicit CommandConnection(CTarvoCtrl& control) : control(control) {}

    void Run() {
        using Step = StepResult (CommandConnection::*)();
        static constexpr Step kSteps[] = {
            &CommandConnection::CheckVersionSetting, &CommandConnection::CreateSocket,
            &CommandConnection::ResolveAddress,      &CommandConnection::Connect,
            &CommandConnection::SendOpeningByte,     &CommandConnection::ReceiveGreeting,
            &CommandConnection::CheckGreetingStatus, &CommandConnection::CheckGreetingVersion,
            &CommandConnection::SendLogin,           &CommandConnection::StartDataThread,
        };
        for (Step step : kSteps) {
            if (!Proceed((this->*step)())) {
                return;
            }
        }
        ServeRequests();
    }

  private:
    // Posts the step's notification; whether the thread goes on.
    bool Proceed(StepResult result) {
        if (result.notification != 0) {
            control.PostNotification(result.notification);
        }
        return result.goOn;
    }

    StepResult CheckVersionSetting() {
        return control.serverVersion > kOldServerVersion ? kGoOn : kEndQuietly;
    }

    StepResult CreateSocket() {
        connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (connection == INVALID_SOCKET) {
            return kEndFailed;
        }
        // From here the disconnect sequence can close it, which wakes every call below.
        control.commandSocket = connection;
        return kGoOn;
    }

    StepResult ResolveAddress() {
        return ResolveIPv4Address(control.hqmAddress.c_str(), &serverAddress) ? kGoOn : kEndFailed;
    }

    StepResult Connect() {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<u_short>(control.hqmPort & 0xFFFF));
        target.sin_addr.s_addr = serverAddress;
        const int result =
            connect(connection, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        return result == 0 ? kGoOn : kEndFailed;
    }

    StepResult SendOpeningByte() {
        return HQMSendOpeningByte(SocketSender{connection}, kHQMCommandOpening) ? kGoOn
                                                                                : kEndFailed;
    }

    StepResult ReceiveGreeting() {
        BYTE area[kHQMGreetingSize];
        DWORD length = 0;
        if (!HQMReceiveFramed(SocketReceiver{connection}, area, kHQMGreetingLimits, &length) ||
            !HQMParseGreeting(std::span<const BYTE>(area, length), &greeting)) {
            return kEndFailed;
        }
        // Only a whole greeting replaces the stored one: the 120 handler reads its user
        // count, the data thread its link fields.
        static_assert(sizeof control.greeting == sizeof area);
        std::memcpy(control.greeting, area, sizeof area);
        return kGoOn;
    }

    // Too many users is examined before the version.
    StepResult CheckGreetingStatus() {
        return greeting.status == kHQMStatusTooManyUsers
                   ? StepResult{false, NOTIFY_HQM_TOO_MANY_USERS}
                   : kGoOn;
    }

    StepResult CheckGreetingVersion() {
        return greeting.serverVersion > kOldServerVersion ? kGoOn : kEndFailed;
    }

    // The server does not answer a login: it counts as done once it is sent.
    StepResult SendLogin() {
        BYTE body[kHQMLoginRequestSize];
        HQMWriteLoginRequest(body, control.hqmUserName, control.hqmPassword);
        const BOOL sent = Send(body);
        Wipe(body, sizeof body);  // it holds the password in clear text
        return sent ? kGoOn : kEndFailed;
    }

    // One data thread a link: a thread object that is still there (its connection broken
    // or not) keeps its place until the disconnect sequence deletes it.
    StepResult StartDataThread() {
        if (control.dataThread == nullptr) {
            control.dataThread = AfxBeginThread(HQMDataThread, &control, THREAD_PRIORITY_NORMAL, 0,
                                                CREATE_SUSPENDED);
            control.dataThread->ResumeThread();
        }
        return kGoOn;
    }

    void ServeRequests() {
        // The lowest index that is set wins: stop before play before sync.
        CEvent* const signals[] = {control.stopSignal.get(), control.playSignal.get(),
                                   control.syncSignal.get()};
        while (control.hqmRunning) {
            const DWORD signalled = WaitForMultipleObjects(3, signals, INFINITE);
            StepResult result = kEndQuietly;
            if (signalled == WAIT_OBJECT_0) {
                control.hqmRunning = FALSE;
                control.stopSignal->ResetEvent();
            } else if (signalled == WAIT_OBJECT_0 + 1) {
                result = ServePlay();
            } else if (signalled == WAIT_OBJECT_0 + 2) {
                result = ServeSync();
            }
            if (!Proceed(result)) {
                return;
            }
        }
    }

    StepResult ServePlay() {
        // Cleared before the copy: a request made while this one is in flight is served
        // after it, and only its newest arguments are sent.
        control.playSignal->ResetEvent();
        char date[sizeof control.playDate];
        char startTime[sizeof control.playStartTime];
        char endTime[sizeof control.playEndTime];
        LONG index = 0;
        SHORT camera = 0;
        {
            CSingleLock guard(control.commandLock);
            std::memcpy(date, control.playDate, sizeof date);
            std::memcpy(startTime, control.playStartTime, sizeof startTime);
            std::memcpy(endTime, control.playEndTime, sizeof endTime);
            index = control.playIndex;
            camera = control.playCamera;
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
            CSingleLock guard(control.commandLock);
            control.recordingCount = reply.count;
            if (reply.count > 0) {
                control.recordingList.assign(replyArea.begin(), replyArea.begin() + length);
            }
        }
        return {true, reply.count > 0 ? NOTIFY_HQM_RECORDINGS : NOTIFY_HQM_NO_RECORDINGS};
    }

    // The server does not answer a time synchronisation.
    StepResult ServeSync() {
        control.syncSignal->ResetEvent();
        std::string time;
        {
            CSingleLock guard(control.commandLock);
            time = control.syncTimeText;
        }
        BYTE request[kHQMTimeSyncRequestSize];
        HQMWriteTimeSyncRequest(request, time);
        return Send(request) ? kGoOn : kEndFailed;
    }

    BOOL Send(std::span<const BYTE> body) { return HQMSendFramed(SocketSender{connection}, body); }

    CTarvoCtrl& control;
    // The thread's own handle of commandSocket: once the disconnect sequence has closed
    // it, every call on it fails at once, and the handle is never reused.
    SOCKET connection = INVALID_SOCKET;
    ULONG serverAddress = 0;  // network byte order
    HQMGreeting greeting{};   // parsed from this connection's greeting
    std::vector<BYTE> replyArea = std::vector<BYTE>(kHQMPlayReplyMaxSize);
};

}  // namespace

UINT HQMCommandThread(void* parameter) {
    CommandConnection(*static_cast<CTarvoCtrl*>(parameter)).Run();
    return 0;
}
