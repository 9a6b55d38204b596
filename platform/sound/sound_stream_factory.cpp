/*
 * Turns a device choice and a direction into one backend's stream. A backend that is called
 * reports its own failure through result; choices that lead to none share the failure path at the
 * end.
 */
#include <string>

#include "platform/debug/debug_output.h"
#include "platform/sound/page_audio_link.h"
#include "platform/sound/sound_stream.h"

std::unique_ptr<CSoundStream> OpenSoundStream(SoundDirection direction,
                                              const SoundDeviceChoice& device, HRESULT* result) {
    const bool output = direction == SoundDirection::kOutput;
    *result = DS_OK;
    switch (device.kind) {
        case SoundDeviceKind::kDefault:
            return output ? OpenAlsaOutput("default", result) : OpenAlsaCapture("default", result);
        case SoundDeviceKind::kAlsa:
            return output ? OpenAlsaOutput(device.argument, result)
                          : OpenAlsaCapture(device.argument, result);
        case SoundDeviceKind::kWav:
            return output ? OpenWavOutput(device.argument, result)
                          : OpenWavCapture(device.argument, result);
        // Null serves output only, silence and tone capture only; asked for the other direction,
        // they leave the switch and fail.
        case SoundDeviceKind::kNull:
            if (output) {
                return OpenNullOutput(result);
            }
            break;
        case SoundDeviceKind::kSilence:
            if (!output) {
                return OpenSilenceCapture(result);
            }
            break;
        case SoundDeviceKind::kTone:
            if (!output) {
                return OpenToneCapture(device.hertz, result);
            }
            break;
        case SoundDeviceKind::kPage:
            // Without a page object there is nothing to connect to, so this ends in the shared
            // failure too.
            if (device.page != nullptr) {
                return output ? OpenPageOutput(device.page, result)
                              : OpenPageCapture(device.page, result);
            }
            break;
        case SoundDeviceKind::kInvalid:
            break;
    }
    // A choice of the other direction, or a text that was refused when it was read.
    std::string why;
    // The choice holds no reason for its refusal, so its text is parsed again to obtain one for
    // the debug output.
    if (!ParseSoundDeviceChoice(direction, device.Text(), &why)) {
        OutputDebugStringF("Sound: %s\n", why.c_str());
    }
    *result = DSERR_NODRIVER;
    return nullptr;
}
