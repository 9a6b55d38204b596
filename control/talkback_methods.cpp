// The talk-back controls on the host's thread: message 106 (re)starts a run, and
// DisconnectToAudioSrv and AudioRecStop end it.

#include "control/tarvo_ctrl.h"
#include "platform/net/connection_stop.h"
#include "talkback/talkback_thread.h"

void CTarvoCtrl::OnStartTalkback() {
    // A previous run ends first, in silence, with its connection closed so that it can
    // neither stay blocked in a connect, send or receive, nor leave its connection open.
    if (talkbackThread != nullptr) {
        talkbackSuperseded = TRUE;
        talkbackRunning = FALSE;
        captureEngine.blockDoneEvent.SetEvent();
        CloseConnection(talkbackSocket);
        WaitForThreadEnd(talkbackThread, talkbackSocket, &captureEngine.blockDoneEvent);
        talkbackSuperseded = FALSE;
    }
    // The talk-back server is the one the host named in the IPAddress and dataPort
    // properties.
    talkbackServerAddress = ipAddressText;
    talkbackServerPort = dataPortText;
    talkbackRunning = TRUE;
    talkbackThread =
        AfxBeginThread(TalkbackThread, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    talkbackThread->ResumeThread();
}

BOOL CTarvoCtrl::DisconnectToAudioSrv() {
    // Closing the connection first ends a thread blocked in a connect, send or receive.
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
    // A run that had finished its opening exchange may have started capturing after the
    // first Stop; with the run ended, nothing starts it again.
    captureEngine.Stop();
    ResetTwoWayMeter();
}
