// The talk-back controls on the host's thread: message 106 (re)starts a run, and
// DisconnectToAudioSrv and AudioRecStop end it.

#include "control/tarvo_ctrl.h"

void CTarvoCtrl::OnStartTalkback() {
    // The talk-back server is the one the host named in the IPAddress and dataPort
    // properties.
    talkbackLink.Start(ipAddressText, dataPortText);
}

BOOL CTarvoCtrl::DisconnectToAudioSrv() {
    talkbackLink.Stop();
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
