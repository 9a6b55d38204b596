// The host's calls into the HQM link: connecting and disconnecting, and the play and
// time-sync requests and recording-list queries. All run on the host's thread; only
// HQMConnect and HQMDisconnect wait (for the old link's threads), the others return at once.

#include <cstring>
#include <string>

#include "control/tarvo_ctrl.h"
#include "hqm/command_thread.h"
#include "hqm/hqm_disconnect.h"
#include "hqm/hqm_messages.h"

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

LONG CTarvoCtrl::HQMConnect(const char* IPAddress, const char* UserName, const char* Passwd,
                            LONG dataPort) {
    // An old link goes first, ended or not, and its pending requests with it.
    if (commandThread != nullptr) {
        HQMDisconnectSequence(*this);
    }
    hqmAddress = TextOrEmpty(IPAddress);
    hqmUserName = TextOrEmpty(UserName);
    hqmPassword = TextOrEmpty(Passwd);
    hqmPort = dataPort;
    hqmRunning = TRUE;
    commandThread =
        AfxBeginThread(HQMCommandThread, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    commandThread->ResumeThread();
    return 0;
}

LONG CTarvoCtrl::HQMDisconnect() {
    HQMDisconnectSequence(*this);
    return 0;
}

LONG CTarvoCtrl::HQMPlay(const char* Date, const char* StartTime, const char* EndTime, SHORT CamNum,
                         LONG Index, LONG Reserve) {
    if (Reserve != hqmAccess) {
        return -1;
    }
    {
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

// The text is kept whole; the request carries its first 15 characters.
BOOL CTarvoCtrl::SyncTime(const char* Time) {
    {
        CSingleLock guard(commandLock);
        syncTimeText = TextOrEmpty(Time);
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
    return std::string(HQMRecordStartTime(recordingList, recordingCount, iFileIndex));
}

std::string CTarvoCtrl::GetHQMAudioEndTime(LONG iFileIndex) {
    CSingleLock guard(commandLock);
    return std::string(HQMRecordEndTime(recordingList, recordingCount, iFileIndex));
}
