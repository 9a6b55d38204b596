// The host's calls into the HQM link: connecting and disconnecting, and the play and
// time-sync requests and recording-list queries, all handed to hqmLink. All run on the
// host's thread; only HQMConnect and HQMDisconnect wait (for the old link's threads), the
// others return at once.

#include <string>
#include <vector>

#include "control/tarvo_ctrl.h"

LONG CTarvoCtrl::HQMConnect(const char* IPAddress, const char* UserName, const char* Passwd,
                            LONG dataPort) {
    DropHeldHQMEvents();
    hqmLink.Connect(IPAddress, UserName, Passwd, dataPort);
    return 0;
}

LONG CTarvoCtrl::HQMDisconnect() {
    DropHeldHQMEvents();
    hqmLink.Disconnect();
    return 0;
}

LONG CTarvoCtrl::HQMPlay(const char* Date, const char* StartTime, const char* EndTime, SHORT CamNum,
                         LONG Index, LONG Reserve) {
    if (Reserve != hqmAccess) {
        return -1;
    }
    playReplyAwaited = TRUE;
    hqmLink.RequestPlay(Date, StartTime, EndTime, CamNum, Index);
    return 0;
}

// A host that waits for 11 (or 10) and then 12 sees them in that order: the started event
// (and an end of data right behind it) waits while a play reply is awaited, and follows the
// reply's event. A failure or a new link drops what waits.
void CTarvoCtrl::OnHQMNotification(const HQMReportRow& row) {
    switch (row.report) {
        case HQMLinkReport::kPlaybackStarted:
            if (playReplyAwaited) {
                heldHQMEvents.push_back(row.eventId);
                return;
            }
            break;
        case HQMLinkReport::kEndOfData:
            if (!heldHQMEvents.empty()) {
                heldHQMEvents.push_back(row.eventId);
                return;
            }
            break;
        case HQMLinkReport::kRecordingList:
        case HQMLinkReport::kNoRecordings: {
            // Taken before the host sees the reply: a HQMPlay from its handler awaits anew.
            std::vector<HQMEventId> held;
            held.swap(heldHQMEvents);
            playReplyAwaited = FALSE;
            FireHQMEvent(row.eventId);
            for (HQMEventId eventId : held) {
                FireHQMEvent(eventId);
            }
            return;
        }
        case HQMLinkReport::kLinkFailed:
        case HQMLinkReport::kTooManyUsers:
            DropHeldHQMEvents();
            break;
        case HQMLinkReport::kDeviceFailed:
            // Said at once: the host learns before anything plays that nothing will be heard.
            break;
    }
    FireHQMEvent(row.eventId);
}

void CTarvoCtrl::DropHeldHQMEvents() {
    playReplyAwaited = FALSE;
    heldHQMEvents.clear();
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
