#pragma once
// The control's speaker set to another device for the length of a scope, restored after it:
// the demo plays each step to the device it wants (the listing to `null`, the playback to a
// WAV file when asked). Only on the demo's main thread, the control's host thread; each
// engine opens the device chosen when it opens.

#include "control/tarvo_ctrl.h"

class ScopedOutputDevice {
  public:
    ScopedOutputDevice(CTarvoCtrl& control, const SoundDeviceChoice& device)
        : control(control), previous(control.OutputDevice()) {
        control.SetOutputDevice(device);
    }
    ~ScopedOutputDevice() { control.SetOutputDevice(previous); }
    ScopedOutputDevice(const ScopedOutputDevice&) = delete;
    ScopedOutputDevice& operator=(const ScopedOutputDevice&) = delete;

  private:
    CTarvoCtrl& control;
    const SoundDeviceChoice previous;
};
