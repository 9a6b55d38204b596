#include "hqm/hqm_link.h"

#include <cstring>

#include "hqm/command_thread.h"
#include "platform/net/connection_stop.h"

namespace {

// Copies at most size - 1 characters of `text` and zero-fills the rest of the field: a
// text longer than its wire field is cut to fit it.
void CopyField(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    if (text != nullptr) {
        std::strncpy(field, text, size - 1);
    }
}

std::string TextOrEmpty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

HQMLink::HQMLink(CAudioPlayer& engine, const std::atomic<LONG>& serverVersion, HQMReportFn report)
    : engine(engine),
      serverVersion(serverVersion),
      stopSignal(std::make_unique<CEvent>(TRUE, FALSE)),
      playSignal(std::make_unique<CEvent>(TRUE, FALSE)),
      syncSignal(std::make_unique<CEvent>(TRUE, FALSE)),
      report(std::move(report)) {}

HQMLink::~HQMLink() {
    Disconnect();
}

void HQMLink::Connect(const char* address, const char* userName, const char* password, LONG port) {
    // An old link goes first, ended or not, and its pending requests with it.
    if (commandThread != nullptr) {
        Disconnect();
    }
    this->address = TextOrEmpty(address);
    this->userName = TextOrEmpty(userName);
    this->password = TextOrEmpty(password);
    this->port = port;
    failureReported = FALSE;
    running = TRUE;
    commandThread =
        AfxBeginThread(HQMCommandThread, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    commandThread->ResumeThread();
}

void HQMLink::Disconnect() {
    playSignal->ResetEvent();
    syncSignal->ResetEvent();
    running = FALSE;
    CloseConnection(commandSocket);
    stopSignal->SetEvent();
    // A command thread that opened its socket after the close above, or had not reached
    // its wait, is woken again while this waits.
    WaitForThreadEnd(commandThread, commandSocket, stopSignal.get());
    stopSignal->ResetEvent();
    CloseConnection(dataSocket);
    WaitForThreadEnd(dataThread, dataSocket, nullptr);
    CSingleLock guard(commandLock);
    std::vector<BYTE>().swap(recordingList);
}

void HQMLink::Report(HQMLinkReport outcome) {
    if (outcome == HQMLinkReport::kLinkFailed && failureReported.exchange(TRUE)) {
        return;
    }
    report(outcome);
}

void HQMLink::RequestPlay(const char* date, const char* startTime, const char* endTime,
                          int16_t camera, LONG index) {
    {
        CSingleLock guard(commandLock);
        CopyField(playDate, sizeof playDate, date);
        CopyField(playStartTime, sizeof playStartTime, startTime);
        CopyField(playEndTime, sizeof playEndTime, endTime);
        playIndex = index;
        playCamera = camera;
    }
    playSignal->SetEvent();
}

// The text is kept whole; the request carries its first 15 characters.
void HQMLink::RequestSync(const char* time) {
    {
        CSingleLock guard(commandLock);
        syncTimeText = TextOrEmpty(time);
    }
    syncSignal->SetEvent();
}

LONG HQMLink::RecordingCount() {
    CSingleLock guard(commandLock);
    return recordingCount;
}

std::string HQMLink::RecordingStartTime(LONG index) {
    CSingleLock guard(commandLock);
    return std::string(HQMRecordStartTime(recordingList, recordingCount, index));
}

std::string HQMLink::RecordingEndTime(LONG index) {
    CSingleLock guard(commandLock);
    return std::string(HQMRecordEndTime(recordingList, recordingCount, index));
}

LONG HQMLink::GreetingUserCount() {
    CSingleLock guard(commandLock);
    return greeting.userCount;
}

BOOL HQMLink::WorkRemains() const {
    return commandThread != nullptr || dataThread != nullptr ||
           commandSocket.load() != INVALID_SOCKET || dataSocket.load() != INVALID_SOCKET;
}
