// Stopping: AudioStop (through notification 103) and the full stop routine that window
// destruction or destruction runs once.

#include "control/notifications.h"
#include "control/tarvo_ctrl.h"

BOOL CTarvoCtrl::AudioStop() {
    stopRequested = 1;
    PostNotification(NOTIFY_AUDIO_STOP);
    return TRUE;
}

void CTarvoCtrl::OnAudioStopRequest() {
    oneWayActive = FALSE;
    primaryEngine.StopPlayback();
    ResetOneWayMeter();
}

void CTarvoCtrl::StopAll() {
    oneWayActive = FALSE;
    primaryEngine.StopPlayback();
    // Stop signals blockDoneEvent, which wakes a talk-back thread waiting for capture data.
    talkbackLink.RequestStop();
    captureEngine.Stop();
    DisconnectToAudioSrv();
    StopWriterThread();
    // The HQM data thread's last act stops hqmEngine, which starts the merge of what it
    // saved; the writer of remote playback's saving is then cut short, as the other is.
    HQMDisconnect();
    StopHQMWriterThread();
}
