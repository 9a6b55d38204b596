// The host's calls into the HQM link: connecting and disconnecting, and the play and
// time-sync requests and recording-list queries, all handed to hqmLink. All run on the
// host's thread; only HQMConnect and HQMDisconnect wait (for the old link's threads), the
// others return at once.

#include <string>

#include "control/tarvo_ctrl.h"

LONG CTarvoCtrl::HQMConnect(const char* IPAddress, const char* UserName, const char* Passwd,
                            LONG dataPort) {
    hqmLink.Connect(IPAddress, UserName, Passwd, dataPort);
    return 0;
}

LONG CTarvoCtrl::HQMDisconnect() {
    hqmLink.Disconnect();
    return 0;
}

LONG CTarvoCtrl::HQMPlay(const char* Date, const char* StartTime, const char* EndTime, SHORT CamNum,
                         LONG Index, LONG Reserve) {
    if (Reserve != hqmAccess) {
        return -1;
    }
    hqmLink.RequestPlay(Date, StartTime, EndTime, CamNum, Index);
    return 0;
}

BOOL CTarvoCtrl::SyncTime(const char* Time) {
    hqmLink.RequestSync(Time);
    return TRUE;
}

LONG CTarvoCtrl::GetHQMAudioCount() {
    return hqmLink.RecordingCount();
}

std::string CTarvoCtrl::GetHQMAudioStartTime(LONG iFileIndex) {
    return hqmLink.RecordingStartTime(iFileIndex);
}

std::string CTarvoCtrl::GetHQMAudioEndTime(LONG iFileIndex) {
    return hqmLink.RecordingEndTime(iFileIndex);
}
