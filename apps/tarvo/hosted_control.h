#pragma once
// The control as the command-line tools embed it: created by its ProgID through the class
// factory, its events connected to a sink, its window pumped by the caller on this thread.
// Everything here runs on the thread that created it (the tool's main thread).

#include "platform/sound/sound_device_choice.h"
#include "tarvo/tarvo.h"

class HostedControl {
  public:
    HostedControl() = default;
    // Destroys the control's window, which stops all of its work, then lets go of the
    // sink and the control.
    ~HostedControl();
    HostedControl(const HostedControl&) = delete;
    HostedControl& operator=(const HostedControl&) = delete;

    // Creates the control and connects `sink` to its events. Takes over the caller's
    // reference to `sink` whatever the outcome; the caller may use it while this object
    // lives. FALSE when the control, its window or its event connection is missing.
    bool Create(CHQMAudioEventSink* sink);

    // The control's speaker and microphone, set after Create and before use; until then the
    // devices TARVO_AUDIO_OUT and TARVO_AUDIO_IN named.
    void SetOutputDevice(const SoundDeviceChoice& device);
    void SetCaptureDevice(const SoundDeviceChoice& device);

    _DHQMAudio* control = nullptr;
    HWND window = nullptr;

  private:
    CHQMAudioEventSink* sink = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    bool connected = false;
};
