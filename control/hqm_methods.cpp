// The host's calls into the HQM link: connecting and disconnecting, play and time-sync
// requests for the command thread, and the recording list and playing-time queries.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "control/tarvo_ctrl.h"
#include "control/thread_stop.h"

namespace {

// Offsets into a stored play reply: entry i begins at 704 * (i + 1); its start time text
// at 4 into the entry and its end time text at 21.
constexpr size_t kEntrySize = 704;
constexpr size_t kStartTimeOffset = 708;
constexpr size_t kEndTimeOffset = 725;

// Copies at most size - 1 characters of `text` and zero-fills the rest of the field.
void CopyField(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    if (text != nullptr) {
        std::strncpy(field, text, size - 1);
    }
}

// The text at `offset` of the list, up to its first NUL and never beyond the list's end.
std::string TextAt(const std::vector<BYTE>& list, size_t offset) {
    if (offset >= list.size()) {
        return std::string();
    }
    const auto begin = list.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto end = std::find(begin, list.end(), BYTE{0});
    return std::string(begin, end);
}

}  // namespace

LONG CTarvoCtrl::HQMConnect(const char* IPAddress, const char* UserName, const char* Passwd,
                            LONG dataPort) {
    if (commandThread != nullptr) {
        HQMDisconnect();
    }
    hqmAddress = IPAddress != nullptr ? IPAddress : "";
    hqmUserName = UserName != nullptr ? UserName : "";
    hqmPassword = Passwd != nullptr ? Passwd : "";
    hqmPort = dataPort;
    // This build has no HQM command thread: the arguments are kept and no link starts.
    return 0;
}

LONG CTarvoCtrl::HQMDisconnect() {
    // Requests not yet served are dropped.
    playSignal->ResetEvent();
    syncSignal->ResetEvent();
    hqmRunning = FALSE;
    // Closing the command connection before the stop signal makes a command thread blocked
    // on the network fail at once.
    CloseConnection(commandSocket);
    stopSignal->SetEvent();
    WaitForThreadEnd(commandThread, commandSocket, stopSignal.get());
    stopSignal->ResetEvent();
    CloseConnection(dataSocket);
    WaitForThreadEnd(dataThread, dataSocket, nullptr);
    CSingleLock guard(commandLock);
    recordingList.clear();
    recordingList.shrink_to_fit();
    return 0;
}

LONG CTarvoCtrl::HQMPlay(const char* Date, const char* StartTime, const char* EndTime, SHORT CamNum,
                         LONG Index, LONG Reserve) {
    if (Reserve != hqmAccess) {
        return -1;
    }
    {
        // Texts longer than their wire fields are cut to fit them.
        CSingleLock guard(commandLock);
        CopyField(playDate, sizeof playDate, Date);
        CopyField(playStartTime, sizeof playStartTime, StartTime);
        CopyField(playEndTime, sizeof playEndTime, EndTime);
        playIndex = Index;
        playCamera = CamNum;
    }
    playSignal->SetEvent();
    return 0;
}

BOOL CTarvoCtrl::SyncTime(const char* Time) {
    {
        CSingleLock guard(commandLock);
        syncTimeText = Time != nullptr ? Time : "";
    }
    syncSignal->SetEvent();
    return TRUE;
}

LONG CTarvoCtrl::GetHQMAudioCount() {
    CSingleLock guard(commandLock);
    return recordingCount;
}

std::string CTarvoCtrl::GetHQMAudioStartTime(LONG iFileIndex) {
    CSingleLock guard(commandLock);
    if (iFileIndex < 0 || iFileIndex >= recordingCount) {
        return std::string();
    }
    return TextAt(recordingList, kStartTimeOffset + kEntrySize * static_cast<size_t>(iFileIndex));
}

std::string CTarvoCtrl::GetHQMAudioEndTime(LONG iFileIndex) {
    CSingleLock guard(commandLock);
    if (iFileIndex < 0 || iFileIndex >= recordingCount) {
        return std::string();
    }
    return TextAt(recordingList, kEndTimeOffset + kEntrySize * static_cast<size_t>(iFileIndex));
}

std::string CTarvoCtrl::GetHQMAudioTime() {
    SYSTEMTIME playing{};
    hqmEngine.GetPlayingTime(&playing);
    if (playing.wYear == 0) {
        return "0";
    }
    char text[48];
    std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u%03u", playing.wYear, playing.wMonth,
                  playing.wDay, playing.wHour, playing.wMinute, playing.wSecond,
                  playing.wMilliseconds);
    return text;
}
