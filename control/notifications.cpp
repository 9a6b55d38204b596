// The control window's message table: each notification's work and events, on the host's
// thread, in the order the notifications were posted.

#include "control/notifications.h"

#include "control/link_reports.h"
#include "control/tarvo_ctrl.h"
#include "control/time_offset.h"
#include "platform/ui/presenter.h"

namespace {

// UpdateAudioPlayTime's end lies 230 ms (2,300,000 units of 100 ns) after its start.
constexpr uint64_t kUpdateTimeSpan = 2'300'000;

// The capture device could not be prepared: where the user finds sound support.
constexpr const char* kDeviceHelpText =
    "Please download DirectX at:\nhttps://www.alsa-project.org/wiki/Download";
// The module's default caption for its message boxes.
constexpr const char* kMessageBoxCaption = "Tarvo";

}  // namespace

LRESULT CTarvoCtrl::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    struct MessageEntry {
        UINT code;
        void (CTarvoCtrl::*handler)();
    };
    static constexpr MessageEntry kMessageMap[] = {
        {NOTIFY_UPDATE_PLAY_TIME, &CTarvoCtrl::OnUpdatePlayTime},
        {NOTIFY_AUDIO_STOP, &CTarvoCtrl::OnAudioStopRequest},
        {NOTIFY_RESERVED_104, &CTarvoCtrl::OnReserved},
        {NOTIFY_RESERVED_105, &CTarvoCtrl::OnReserved},
        {NOTIFY_TALKBACK_START, &CTarvoCtrl::OnStartTalkback},
        {NOTIFY_REC_DISCONNECT, &CTarvoCtrl::OnRecDisconnect},
        {NOTIFY_CANNOT_CONNECT, &CTarvoCtrl::OnCannotConnect},
        {NOTIFY_TOO_MANY_USERS, &CTarvoCtrl::OnTooManyUsers},
        {NOTIFY_PLAY_DISCONNECT, &CTarvoCtrl::OnPlayDisconnect},
        {NOTIFY_REC_DEVICE_FAIL, &CTarvoCtrl::OnRecDeviceFail},
        {NOTIFY_TALKBACK_STOP, &CTarvoCtrl::OnTalkbackStop},
        {NOTIFY_TALKBACK_CANNOT_CONNECT, &CTarvoCtrl::OnTalkbackCannotConnect},
        {NOTIFY_TALKBACK_SEND_FAILED, &CTarvoCtrl::OnTalkbackSendFailed},
        {NOTIFY_TALKBACK_TOO_MANY_USERS, &CTarvoCtrl::OnTalkbackTooManyUsers},
        {NOTIFY_ONE_WAY_STOP, &CTarvoCtrl::OnOneWayStop},
    };
    // The HQM link's notifications fire the HQMEvent that the link-report table names.
    if (const HQMReportRow* row = FindHQMReportRow(message)) {
        OnHQMNotification(*row);
        return 0;
    }
    for (const MessageEntry& entry : kMessageMap) {
        if (entry.code == message) {
            (this->*entry.handler)();
            return 0;
        }
    }
    return COleControl::WindowProc(message, wParam, lParam);
}

void CTarvoCtrl::OnUpdatePlayTime() {
    primaryEngine.GetCurrentTime(&playTimeStart);
    playTimeEnd = AddTimeUnits(playTimeStart, kUpdateTimeSpan);
    FireUpdateAudioPlayTime(&playTimeStart, &playTimeEnd);
}

void CTarvoCtrl::OnReserved() {}

void CTarvoCtrl::OnRecDisconnect() {
    AudioRecStop();
    FireRecDisconnectFromServer();
}

void CTarvoCtrl::OnCannotConnect() {
    if (!stopRequested) {
        FireCannotConnectToServer();
    }
}

void CTarvoCtrl::OnTooManyUsers() {
    if (!stopRequested) {
        FireTooManyUserLogin(loginUserCount);
    }
}

void CTarvoCtrl::OnPlayDisconnect() {
    if (!stopRequested) {
        FireOnPlayDisconnectFromServer();
    }
}

// The box is modal: while it is open this window goes on handling notifications (normally
// the 114 that follows, which stops talk-back), nested inside this handler. A host's handler
// may meanwhile destroy the window and release the control: the reference held here keeps the
// object until the box is closed, and a control whose window went reports nothing more.
void CTarvoCtrl::OnRecDeviceFail() {
    AddRef();
    MessageBox(kDeviceHelpText, kMessageBoxCaption, MB_OK);
    if (GetSafeHwnd() != nullptr) {
        FireRecDeviceFail();
        FireCannotConnectBackToAudioServer();
    }
    Release();
}

void CTarvoCtrl::OnTalkbackStop() {
    captureEngine.Stop();
    DisconnectToAudioSrv();
    ResetTwoWayMeter();
}

void CTarvoCtrl::OnTalkbackCannotConnect() {
    if (!talkbackStopRequested) {
        FireCannotConnectBackToAudioServer();
    }
}

void CTarvoCtrl::OnTalkbackSendFailed() {
    FireRecDisconnectFromServer();
}

void CTarvoCtrl::OnTalkbackTooManyUsers() {
    FireTooManyUserInBackAudioServer(talkbackLink.userCount);
}

void CTarvoCtrl::OnOneWayStop() {
    oneWayActive = FALSE;
    PostNotification(NOTIFY_AUDIO_STOP);
}
