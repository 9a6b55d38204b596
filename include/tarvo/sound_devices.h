#pragma once
// The sound devices of a control a host created (tarvo.h): the speaker both playback engines
// play to and the microphone talk-back captures. A C++ host sets them after creating the
// control and before its first use; until then the control uses the devices TARVO_AUDIO_OUT
// and TARVO_AUDIO_IN named when it was created (both unset: ALSA's default devices).
//
//   std::string error;
//   auto speaker = ParseSoundDeviceChoice(SoundDirection::kOutput, "wav:played.wav", &error);
//   if (speaker) TarvoSetSoundDevices(control, &*speaker, nullptr);
//
// Threads: the thread that created the control. A device already open stays open; the
// choice applies from its next opening.

#include "platform/sound/sound_device_choice.h"
#include "tarvo/hqm_audio.h"

// Sets the devices given (a null choice leaves that one as it is). E_NOINTERFACE when
// `control` is not this control, S_OK otherwise.
HRESULT TarvoSetSoundDevices(IDispatch* control, const SoundDeviceChoice* output,
                             const SoundDeviceChoice* capture);
