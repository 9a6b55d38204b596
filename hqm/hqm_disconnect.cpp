#include "hqm/hqm_disconnect.h"

#include "control/tarvo_ctrl.h"
#include "control/thread_stop.h"

void HQMDisconnectSequence(CTarvoCtrl& control) {
    control.playSignal->ResetEvent();
    control.syncSignal->ResetEvent();
    control.hqmRunning = FALSE;
    CloseConnection(control.commandSocket);
    control.stopSignal->SetEvent();
    // A command thread that opened its socket after the close above, or had not reached
    // its wait, is woken again while this waits.
    WaitForThreadEnd(control.commandThread, control.commandSocket, control.stopSignal.get());
    control.stopSignal->ResetEvent();
    CloseConnection(control.dataSocket);
    WaitForThreadEnd(control.dataThread, control.dataSocket, nullptr);
    CSingleLock guard(control.commandLock);
    std::vector<BYTE>().swap(control.recordingList);
}
