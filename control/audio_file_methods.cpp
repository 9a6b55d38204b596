// Saving an engine's played audio into a video file: the host's calls and the writer
// threads that report the end of each engine's merge. primaryEngine saves through
// WriteToAudioFile and StopWrtingAudioFile, hqmEngine (remote playback) through
// WriteHQMAudioToFile and StopWritingHQMAudioFile; each engine has a writer thread of its own.

#include "control/tarvo_ctrl.h"

namespace {

// One engine's writer: the thread slot, its result and the event that cuts its wait short.
struct WriterSlot {
    CTarvoCtrl* control;
    CAudioPlayer& engine;
    CWinThread*& thread;
    std::atomic<BOOL>& finished;
    CEvent& cancelEvent;
};

// Waits until the merge finishes or fails or the wait is cut short, and reports whether the
// video file now holds the recorded audio. The slot lives in the thread's own argument.
UINT WriterThread(void* parameter) {
    auto* slot = static_cast<WriterSlot*>(parameter);
    CEvent* ends[3] = {&slot->engine.mergeDoneEvent, &slot->engine.mergeFailedEvent,
                       &slot->cancelEvent};
    // When a finished merge and a cut-short wait meet, the lower index wins: the merge.
    const DWORD woke = WaitForMultipleObjects(3, ends, INFINITE);
    slot->finished = woke == WAIT_OBJECT_0 ? TRUE : FALSE;
    slot->control->FireFinishWritingAudioFile(slot->finished);
    delete slot;
    return 1;
}

void StopWriter(const WriterSlot& slot) {
    if (slot.thread == nullptr) {
        return;
    }
    slot.finished = FALSE;
    slot.cancelEvent.SetEvent();
    slot.thread->Wait(INFINITE);
    slot.finished = TRUE;
    delete slot.thread;
    slot.thread = nullptr;
    slot.cancelEvent.ResetEvent();
}

// Whether the side file could be opened; the writer starts either way, so that a host
// always hears FinishWritingAudioFile.
BOOL StartWriting(const WriterSlot& slot, const char* fileName) {
    // Also waits for a merge that still runs, so that no merge is left to end the new wait.
    const BOOL opened = slot.engine.OpenAudioFile(fileName != nullptr ? fileName : "");
    StopWriter(slot);
    // The end of an earlier merge that no writer took (the writer was cut short, or none
    // waited) must not end the new writer's wait at once.
    slot.engine.mergeDoneEvent.ResetEvent();
    slot.engine.mergeFailedEvent.ResetEvent();
    slot.thread = AfxBeginThread(WriterThread, new WriterSlot(slot), THREAD_PRIORITY_NORMAL, 0,
                                 CREATE_SUSPENDED);
    slot.thread->ResumeThread();
    return opened;
}

}  // namespace

void CTarvoCtrl::StopWriterThread() {
    StopWriter({this, primaryEngine, writerThread, writeFinished, writerCancelEvent});
}

void CTarvoCtrl::StopHQMWriterThread() {
    StopWriter({this, hqmEngine, hqmWriterThread, hqmWriteFinished, hqmWriterCancelEvent});
}

BOOL CTarvoCtrl::WriteToAudioFile(const char* czFileName) {
    StartWriting({this, primaryEngine, writerThread, writeFinished, writerCancelEvent}, czFileName);
    return TRUE;
}

BOOL CTarvoCtrl::WriteHQMAudioToFile(const char* czFileName) {
    return StartWriting({this, hqmEngine, hqmWriterThread, hqmWriteFinished, hqmWriterCancelEvent},
                        czFileName);
}

void CTarvoCtrl::StopWrtingAudioFile() {
    primaryEngine.StopWritingAndMerge();
}

void CTarvoCtrl::StopWritingHQMAudioFile() {
    hqmEngine.StopWritingAndMerge();
}

void CTarvoCtrl::SetAudioSave(BOOL bSave) {
    saveEnabled = bSave;
    primaryEngine.SetSaveEnabled(bSave);
}
