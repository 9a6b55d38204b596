#pragma once
// The control as the command-line tools embed it: tarvo::Control (created by its ProgID,
// its events connected to a sink, torn down in order), with the two views of it that the
// tools use. Everything here runs on the thread that created it (the tool's main thread),
// which pumps the control's window.

#include <optional>

#include "control/tarvo_ctrl.h"
#include "tarvo/tarvo.h"

class HostedControl {
  public:
    // Creates the control and connects `sink` to its events. Takes over the caller's
    // reference to `sink` whatever the outcome; the caller may use it while this object
    // lives. FALSE when the control, its window or its event connection is missing.
    bool Create(CHQMAudioEventSink* sink);

    _DHQMAudio* control = nullptr;
    HWND window = nullptr;
    // The same control as its class, for what only a C++ host of the library reaches: its
    // sound device choices.
    CTarvoCtrl* object = nullptr;

  private:
    std::optional<tarvo::Control> instance;  // destroyed last: the window, then the rest
};
