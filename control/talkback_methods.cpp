// The talk-back controls on the host's thread: message 106 (re)starts a run, and
// DisconnectToAudioSrv and AudioRecStop end it.

#include "control/tarvo_ctrl.h"
#include "control/thread_stop.h"

void CTarvoCtrl::OnStartTalkback() {
    // A previous run ends first, with its connection closed so that it cannot stay blocked
    // in a connect or receive, nor leave its connection open.
    if (talkbackThread != nullptr) {
        talkbackRunning = FALSE;
        captureEngine.blockDoneEvent.SetEvent();
        CloseConnection(talkbackSocket);
        WaitForThreadEnd(talkbackThread, talkbackSocket, &captureEngine.blockDoneEvent);
    }
    // The talk-back server is the one the host named in the IPAddress and dataPort
    // properties. This build has no talk-back connection thread: no run starts.
    talkbackServerAddress = ipAddressText;
    talkbackServerPort = dataPortText;
}

BOOL CTarvoCtrl::DisconnectToAudioSrv() {
    CloseConnection(talkbackSocket);
    talkbackRunning = FALSE;
    captureEngine.blockDoneEvent.SetEvent();
    WaitForThreadEnd(talkbackThread, talkbackSocket, &captureEngine.blockDoneEvent);
    return TRUE;
}

void CTarvoCtrl::AudioRecStop() {
    talkbackStopRequested = 1;
    captureEngine.Stop();
    DisconnectToAudioSrv();
    ResetTwoWayMeter();
}
