// Saving primaryEngine's played audio into a video file: the host's calls and the writer
// thread that reports the end of the merge.

#include "control/tarvo_ctrl.h"

namespace {

// Waits until the merge finishes or fails or the wait is cut short, and reports whether the
// video file now holds the recorded audio.
UINT WriterThread(void* parameter) {
    auto* control = static_cast<CTarvoCtrl*>(parameter);
    CEvent* ends[3] = {&control->primaryEngine.mergeDoneEvent,
                       &control->primaryEngine.mergeFailedEvent, &control->writerCancelEvent};
    // When a finished merge and a cut-short wait meet, the lower index wins: the merge.
    const DWORD woke = WaitForMultipleObjects(3, ends, INFINITE);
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
    // Also waits for a merge that still runs, so that no merge is left to end the new wait.
    primaryEngine.OpenAudioFile(czFileName != nullptr ? czFileName : "");
    StopWriterThread();
    // The end of an earlier merge that no writer took (the writer was cut short, or none
    // waited) must not end the new writer's wait at once.
    primaryEngine.mergeDoneEvent.ResetEvent();
    primaryEngine.mergeFailedEvent.ResetEvent();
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
