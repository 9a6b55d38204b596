#pragma once
// The demo's host of the control, as a C++ host does it (HostedControl): the control created
// by its ProgID through the class factory, called through its typed interface _DHQMAudio,
// its events taken by a CHQMAudioEventSink, its window pumped on this thread.
//
// Threads: the demo's main thread creates, calls, pumps and releases the control, and the
// sink's events arrive there, except FinishWritingAudioFile, which comes on the control's
// writer thread (hence the atomics).

#include <atomic>
#include <string>

#include "hosted_control.h"
#include "tarvo/tarvo.h"

class CTarvoCtrl;

// What the events said. The demo prints every event as it comes.
class DemoEvents : public CHQMAudioEventSink {
  public:
    void HQMEvent(LONG EventID, LONG Reserve1, LONG Reserve2, const char* Reserve3) override;
    void FinishWritingAudioFile(BOOL bFinish) override;
    void CannotConnectBackToAudioServer() override;
    void RecDisconnectFromServer() override;
    void TooManyUserInBackAudioServer(LONG nCount) override;
    void RecDeviceFail() override;

    // Forget what the HQM events said, before a new request.
    void ClearHQM();

    // HQMEvent: 2 failure, 9 too many users, 10 no recordings, 11 recordings listed,
    // 12 playback started, 13 end of data.
    bool failed = false;
    bool tooManyUsers = false;
    bool noRecordings = false;
    bool listed = false;
    LONG recordingCount = 0;
    bool started = false;
    bool ended = false;
    std::string talkbackTrouble;  // the talk-back event that came, if any

    std::atomic<bool> writingFinished{false};
    std::atomic<BOOL> writingResult{FALSE};

  private:
    ~DemoEvents() override = default;
    void Print(const std::string& line);
};

class DemoControl {
  public:
    DemoControl() = default;
    ~DemoControl();  // ends all of the control's work and releases it
    DemoControl(const DemoControl&) = delete;
    DemoControl& operator=(const DemoControl&) = delete;

    bool Create();
    // Dispatches the window's messages for `milliseconds`; the events fire inside.
    void Pump(int milliseconds);
    // Posts a window message to the control (both parameters 0), as a host does for 106.
    bool Post(UINT message);

    _DHQMAudio* control = nullptr;
    DemoEvents* events = nullptr;  // the hosted control holds its reference
    // The control object behind the typed interface, for its C++ setters of the sound
    // devices.
    CTarvoCtrl* object = nullptr;

  private:
    HostedControl hosted;
};
