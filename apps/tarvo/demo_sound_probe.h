#pragma once
// Whether the sound devices the control would use open on this machine: the output and the
// capture device that TARVO_AUDIO_OUT and TARVO_AUDIO_IN chose (the default device when they
// are unset), each tried through the platform's sound layer with the system's PCM format, as
// the engines open them, and let go at once.
//
// Threads: the demo's main thread, before the control starts any work.

#include <string>

#include "platform/sound/sound_device_choice.h"

// A description of the device, and whether a buffer of the system's format opened on it.
struct SoundProbe {
    bool opens = false;
    std::string device;  // "the default device", or "TARVO_AUDIO_OUT=..." as set
    bool chosenByUser = false;
};

SoundProbe ProbeOutputDevice(const SoundDeviceChoice& output);
SoundProbe ProbeCaptureDevice(const SoundDeviceChoice& capture);
