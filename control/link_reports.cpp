/*
 * Pairs each outcome a link can report with the notification that carries it to the control's
 * window, and answers lookups both ways. A link's report becomes a code through NotificationFor;
 * on the host's thread, WindowProc passes each incoming message to FindHQMReportRow, and a hit
 * supplies the HQMEvent to fire. The tables are constants, so threads can search them without a
 * lock.
 */
#include "control/link_reports.h"

#include "control/notifications.h"

namespace {

// Each code may appear once: the search by code stops at its first match, and WindowProc asks this
// table before its own map.
constexpr HQMReportRow kHQMReports[] = {
    {HQMLinkReport::kLinkFailed, NOTIFY_HQM_FAILED, kHQMEventLinkFailed},
    {HQMLinkReport::kTooManyUsers, NOTIFY_HQM_TOO_MANY_USERS, kHQMEventTooManyUsers},
    {HQMLinkReport::kNoRecordings, NOTIFY_HQM_NO_RECORDINGS, kHQMEventNoRecordings},
    {HQMLinkReport::kRecordingList, NOTIFY_HQM_RECORDINGS, kHQMEventRecordingList},
    {HQMLinkReport::kPlaybackStarted, NOTIFY_HQM_PLAYBACK_STARTED, kHQMEventPlaybackStarted},
    {HQMLinkReport::kEndOfData, NOTIFY_HQM_END_OF_DATA, kHQMEventEndOfData},
    {HQMLinkReport::kDeviceFailed, NOTIFY_HQM_DEVICE_FAILED, kHQMEventPlaybackDeviceFailed},
};

constexpr TalkbackReportRow kTalkbackReports[] = {
    {TalkbackReport::kDeviceFailed, NOTIFY_REC_DEVICE_FAIL},
    {TalkbackReport::kStopped, NOTIFY_TALKBACK_STOP},
    {TalkbackReport::kCannotConnect, NOTIFY_TALKBACK_CANNOT_CONNECT},
    {TalkbackReport::kSendFailed, NOTIFY_TALKBACK_SEND_FAILED},
    {TalkbackReport::kTooManyUsers, NOTIFY_TALKBACK_TOO_MANY_USERS},
};

}  // namespace

UINT NotificationFor(HQMLinkReport report) {
    for (const HQMReportRow& row : kHQMReports) {
        if (row.report == report) {
            return row.notification;
        }
    }
    return 0;
}

const HQMReportRow* FindHQMReportRow(UINT code) {
    for (const HQMReportRow& row : kHQMReports) {
        if (row.notification == code) {
            return &row;
        }
    }
    // An ordinary result: 103, for example, matches no row, and WindowProc goes on to its own map.
    return nullptr;
}

UINT NotificationFor(TalkbackReport report) {
    for (const TalkbackReportRow& row : kTalkbackReports) {
        if (row.report == report) {
            return row.notification;
        }
    }
    return 0;
}
