#pragma once
// Why a sound device the control was given did not open, in words for a tool's error line:
// "no sound card", "no microphone", ALSA's own answer, or what a device text must be. The
// control reports only that the device failed (HQMEvent 14, RecDeviceFail); the tools add
// the cause, as they do for a failed link.
//
// Threads: a tool's main thread. NoteSoundDebugText is called from the debug-output sink,
// which may run on any of the control's threads.

#include <string>
#include <string_view>

#include "platform/sound/sound_device_choice.h"

// Keeps the last "Sound: cannot open ..." developer text, which holds ALSA's answer.
void NoteSoundDebugText(std::string_view text);

// The cause after "cannot open the sound device "X": ", without the advice that follows.
std::string SoundDeviceFailureCause(SoundDirection direction, const SoundDeviceChoice& device);
