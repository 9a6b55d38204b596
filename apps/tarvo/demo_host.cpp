/*
 * The control's events become flags that a waiting step polls while it pumps messages, and each
 * event except the writer thread's is also printed. Create has to succeed before a step can call
 * the control. A step then clears the HQM flags, makes its request and pumps until a flag answers
 * it.
 */
#include "demo_host.h"

#include <cstdio>

#include "control/tarvo_ctrl.h"
#include "demo_progress.h"
#include "platform/window/window.h"
#include "tarvo/hqm_event_ids.h"

// An open progress line is ended first, so the event starts on a line of its own. The flush shows
// it at once even when the output is a pipe or a file.
void DemoEvents::Print(const std::string& line) {
    EndProgressLine();
    std::printf("    event: %s\n", line.c_str());
    std::fflush(stdout);
}

// Reserve1 is read by event: the number shown for too many users, the number of recordings for a
// list.
void DemoEvents::HQMEvent(LONG EventID, LONG Reserve1, LONG, const char*) {
    std::string meaning;
    switch (EventID) {
        case kHQMEventLinkFailed:
            failed = true;
            meaning = "the link failed";
            break;
        case kHQMEventTooManyUsers:
            tooManyUsers = true;
            meaning = "too many users (" + std::to_string(Reserve1) + ")";
            break;
        case kHQMEventNoRecordings:
            noRecordings = true;
            meaning = "no recordings";
            break;
        case kHQMEventRecordingList:
            listed = true;
            recordingCount = Reserve1;
            meaning =
                std::to_string(Reserve1) + " recording" + (Reserve1 == 1 ? "" : "s") + " listed";
            break;
        case kHQMEventPlaybackStarted:
            started = true;
            meaning = "playback started";
            break;
        case kHQMEventEndOfData:
            ended = true;
            meaning = "end of data";
            break;
        default:
            // An id without a name leaves the meaning empty, and the line then shows the number
            // alone, without parentheses.
            meaning = HQMEventName(EventID) != nullptr ? HQMEventName(EventID) : "";
            break;
    }
    Print("HQMEvent " + std::to_string(EventID) + (meaning.empty() ? "" : " (" + meaning + ")"));
}

void DemoEvents::FinishWritingAudioFile(BOOL bFinish) {
    // Stored before writingFinished, so a thread that sees the flag set also reads this call's
    // result.
    writingResult = bFinish;
    writingFinished = true;
    // The writer thread's event: printed by the main thread, which waits for it.
}

void DemoEvents::CannotConnectBackToAudioServer() {
    talkbackTrouble = "CannotConnectBackToAudioServer";
    Print(talkbackTrouble);
}

void DemoEvents::RecDisconnectFromServer() {
    talkbackTrouble = "RecDisconnectFromServer";
    Print(talkbackTrouble);
}

void DemoEvents::TooManyUserInBackAudioServer(LONG nCount) {
    talkbackTrouble = "TooManyUserInBackAudioServer " + std::to_string(nCount);
    Print(talkbackTrouble);
}

void DemoEvents::RecDeviceFail() {
    talkbackTrouble = "RecDeviceFail";
    Print(talkbackTrouble);
}

// The talk-back trouble and the two writing results are kept, as they belong to no HQM request.
void DemoEvents::ClearHQM() {
    failed = tooManyUsers = noRecordings = listed = started = ended = false;
    recordingCount = 0;
}

DemoControl::~DemoControl() {
    if (control != nullptr) {
        control->AudioRecStop();
        control->HQMDisconnect();
        PumpWaitingMessages();
    }
    // The hosted control then destroys the window (the stop routine: talk-back, HQM, both
    // engines, the writer thread) and lets go of the sink and the control.
}

bool DemoControl::Create() {
    events = new DemoEvents;
    if (!hosted.Create(events)) {
        return false;
    }
    // Set only on success: the destructor takes a null control to mean that there is nothing to
    // stop.
    control = hosted.control;
    object = static_cast<CTarvoCtrl*>(control);
    return true;
}

void DemoControl::Pump(int milliseconds) {
    PumpMessages(static_cast<DWORD>(milliseconds));
}

// True means that the message was queued. Its handler runs in a later pump.
bool DemoControl::Post(UINT message) {
    return PostMessage(hosted.window, message, 0, 0) != FALSE;
}
