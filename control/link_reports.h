#pragma once
// The one table of the links' outcomes: each report of the HQM link and of the talk-back
// link, the notification the control posts for it, and for the HQM link the HQMEvent ID
// that the notification's handler fires.

#include "hqm/hqm_link.h"
#include "platform/win_types.h"
#include "talkback/talkback_link.h"
#include "tarvo/hqm_event_ids.h"

struct HQMReportRow {
    HQMLinkReport report;
    UINT notification;
    HQMEventId eventId;
};

UINT NotificationFor(HQMLinkReport report);
// The row whose notification is `code`, or nullptr.
const HQMReportRow* FindHQMReportRow(UINT code);

struct TalkbackReportRow {
    TalkbackReport report;
    UINT notification;
};

UINT NotificationFor(TalkbackReport report);
