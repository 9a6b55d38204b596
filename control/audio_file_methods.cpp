// Saving primaryEngine's played audio into a video file: the host's calls and the writer
// thread that reports the end of the merge.

#include "control/tarvo_ctrl.h"

namespace {

// Waits for the merge to finish or for the wait to be cut short, and reports which.
UINT WriterThread(void* parameter) {
    auto* control = static_cast<CTarvoCtrl*>(parameter);
    CEvent* ends[2] = {&control->primaryEngine.mergeDoneEvent, &control->writerCancelEvent};
    // When both are set the merge has finished: the lower index wins.
    const DWORD woke = WaitForMultipleObjects(2, ends, INFINITE);
    control->writeFinished = woke == WAIT_OBJECT_0 ? TRUE : FALSE;
    control->FireFinishWritingAudioFile(control->writeFinished);
    return 1;
}

}  // namespace

void CTarvoCtrl::StopWriterThread() {
    if (writerThread == nullptr) {
        return;
    }
    writeFinished = FALSE;
    writerCancelEvent.SetEvent();
    writerThread->Wait(INFINITE);
    writeFinished = TRUE;
    delete writerThread;
    writerThread = nullptr;
    writerCancelEvent.ResetEvent();
}

BOOL CTarvoCtrl::WriteToAudioFile(const char* czFileName) {
    primaryEngine.OpenAudioFile(czFileName != nullptr ? czFileName : "");
    StopWriterThread();
    writerThread = AfxBeginThread(WriterThread, this, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    writerThread->ResumeThread();
    return TRUE;
}

void CTarvoCtrl::StopWrtingAudioFile() {
    primaryEngine.StopWritingAndMerge();
}

void CTarvoCtrl::SetAudioSave(BOOL bSave) {
    saveEnabled = bSave;
    primaryEngine.SetSaveEnabled(bSave);
}
