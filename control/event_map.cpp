// The event interface _DHQMAudioEvents and the control's firing of its events.

#include "control/tarvo_ctrl.h"
#include "resources/type_library.h"
#include "tarvo/hqm_audio_events.h"
#include "tarvo/hqm_event_ids.h"

namespace {

// Shortens the rows below: an event is a method without a result, so the kind and VT_EMPTY are
// fixed here, and an event without arguments leaves out the list.
MemberInfo Event(DISPID dispid, const char* name, std::vector<ParamInfo> params = {}) {
    return MemberInfo{dispid, name, MemberKind::Method, VT_EMPTY, std::move(params)};
}

}  // namespace

const CTypeInfo& HQMAudioEventsTypeInfo() {
    // The time records of UpdateAudioPlayTime pass by address.
    constexpr VARTYPE kTimeAddress = VT_DISPATCH | VT_BYREF;
    // CHQMAudioEventSink::Invoke checks and converts arguments by these rows. A changed parameter
    // count makes it refuse the old calls, and a changed type changes which VARIANT field its
    // switch must read: iVal for VT_I2, lVal for VT_I4. Change the row, the Fire method and the
    // sink's case together.
    static const CTypeInfo info(
        kEventInterfaceName, kEventInterfaceHelp,
        {
            Event(DISPID_EVENT_AudioPlay, "AudioPlay"),
            Event(DISPID_EVENT_AudioStop, "AudioStop"),
            Event(DISPID_EVENT_OnPlayDisconnectFromServer, "OnPlayDisconnectFromServer"),
            Event(DISPID_EVENT_RecDisconnectFromServer, "RecDisconnectFromServer"),
            Event(DISPID_EVENT_TooManyUserLogin, "TooManyUserLogin", {{"nUserCount", VT_I2}}),
            Event(DISPID_EVENT_CannotConnectToServer, "CannotConnectToServer"),
            Event(DISPID_EVENT_CannotConnectBackToAudioServer, "CannotConnectBackToAudioServer"),
            Event(DISPID_EVENT_TooManyUserInBackAudioServer, "TooManyUserInBackAudioServer",
                  {{"nCount", VT_I4}}),
            Event(DISPID_EVENT_RecDeviceFail, "RecDeviceFail"),
            Event(DISPID_EVENT_FinishWritingAudioFile, "FinishWritingAudioFile",
                  {{"bFinish", VT_BOOL}}),
            Event(DISPID_EVENT_UpdateAudioPlayTime, "UpdateAudioPlayTime",
                  {{"pStartTime", kTimeAddress}, {"pEndTime", kTimeAddress}}),
            Event(DISPID_EVENT_ErrorDirectXVersion, "ErrorDirectXVersion"),
            Event(DISPID_EVENT_DisconnectFromOldVerSvr, "DisconnectFromOldVerSvr"),
            Event(DISPID_EVENT_RecDisconnectFromOldVerSvr, "RecDisconnectFromOldVerSvr"),
            Event(DISPID_EVENT_PlayDisconnectFromOldVerSvr, "PlayDisconnectFromOldVerSvr"),
            Event(DISPID_EVENT_HQMEvent, "HQMEvent",
                  {{"EventID", VT_I4},
                   {"Reserve1", VT_I4},
                   {"Reserve2", VT_I4},
                   {"Reserve3", VT_BSTR}}),
        });
    return info;
}

// Sends one of the known event ids to the host with the number that belongs to it, read from
// hqmLink at the time of firing. Example: a recording list of 3 entries goes out as
// (kHQMEventRecordingList, 3, 0, "").
void CTarvoCtrl::FireHQMEvent(LONG eventId) {
    LONG reserve1 = 0;
    switch (eventId) {
        case kHQMEventLinkFailed:
        case kHQMEventNoRecordings:
        case kHQMEventPlaybackStarted:
        case kHQMEventEndOfData:
        case kHQMEventPlaybackDeviceFailed:
            break;
        case kHQMEventTooManyUsers:
            reserve1 = hqmLink.GreetingUserCount();
            break;
        case kHQMEventRecordingList:
            reserve1 = hqmLink.RecordingCount();
            break;
        default:
            // An id without a case above fires nothing, so a new event id needs its case here
            // before hosts can hear it.
            return;
    }
    // All four arguments go out even when unused, because the sink refuses a call whose count
    // differs from the table's.
    FireEvent(DISPID_EVENT_HQMEvent, DISPPARAMS{{VariantFromI4(eventId), VariantFromI4(reserve1),
                                                 VariantFromI4(0), VariantFromText("")}});
}

void CTarvoCtrl::FireOnPlayDisconnectFromServer() {
    FireEvent(DISPID_EVENT_OnPlayDisconnectFromServer, DISPPARAMS{});
}

void CTarvoCtrl::FireRecDisconnectFromServer() {
    FireEvent(DISPID_EVENT_RecDisconnectFromServer, DISPPARAMS{});
}

void CTarvoCtrl::FireTooManyUserLogin(SHORT nUserCount) {
    FireEvent(DISPID_EVENT_TooManyUserLogin, DISPPARAMS{{VariantFromI2(nUserCount)}});
}

void CTarvoCtrl::FireCannotConnectToServer() {
    FireEvent(DISPID_EVENT_CannotConnectToServer, DISPPARAMS{});
}

void CTarvoCtrl::FireCannotConnectBackToAudioServer() {
    FireEvent(DISPID_EVENT_CannotConnectBackToAudioServer, DISPPARAMS{});
}

void CTarvoCtrl::FireTooManyUserInBackAudioServer(LONG nCount) {
    FireEvent(DISPID_EVENT_TooManyUserInBackAudioServer, DISPPARAMS{{VariantFromI4(nCount)}});
}

void CTarvoCtrl::FireRecDeviceFail() {
    FireEvent(DISPID_EVENT_RecDeviceFail, DISPPARAMS{});
}

// The writer thread calls this just before it ends, and StopWriter waits for that thread, so a
// stop cannot complete until this call returns.
void CTarvoCtrl::FireFinishWritingAudioFile(BOOL bFinish) {
    FireEvent(DISPID_EVENT_FinishWritingAudioFile, DISPPARAMS{{VariantFromBool(bFinish)}});
}

// Only the addresses travel, in the order start, end. Both records must stay alive and unchanged
// for as long as a host may read them through the event.
void CTarvoCtrl::FireUpdateAudioPlayTime(SYSTEMTIME* pStartTime, SYSTEMTIME* pEndTime) {
    FireEvent(DISPID_EVENT_UpdateAudioPlayTime,
              DISPPARAMS{{VariantFromAddress(VT_DISPATCH | VT_BYREF, pStartTime),
                          VariantFromAddress(VT_DISPATCH | VT_BYREF, pEndTime)}});
}
