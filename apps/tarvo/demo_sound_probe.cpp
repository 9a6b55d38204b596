/*
 * Tries a sound device by opening it, creating a small buffer in the system's PCM format on it and
 * releasing both again. The result is described before anything is opened, so a failed probe still
 * names its device and leaves opens false.
 */
#include "demo_sound_probe.h"

#include "common/pcm_format.h"
#include "platform/sound/dsound.h"
#include "platform/sound/dsound_capture.h"

namespace {

// 250 ms of the system's PCM format.
constexpr DWORD kProbeBufferBytes = 4000;

SoundProbe Describe(const char* variable, const SoundDeviceChoice& device) {
    SoundProbe probe;
    probe.chosenByUser = device.kind != SoundDeviceKind::kDefault;
    probe.device =
        probe.chosenByUser ? std::string(variable) + "=" + device.Text() : "the default device";
    return probe;
}

}  // namespace

SoundProbe ProbeOutputDevice(const SoundDeviceChoice& output) {
    SoundProbe probe = Describe("TARVO_AUDIO_OUT", output);
    // The buffer description holds a pointer to this local copy, which must therefore live until
    // CreateSoundBuffer returns.
    WAVEFORMATEX format = kPcmFormat;
    IDirectSound* device = nullptr;
    if (FAILED(DirectSoundCreate(&output, &device, nullptr))) {
        return probe;
    }
    DSBUFFERDESC description{};
    description.dwSize = sizeof description;
    description.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_CTRLPOSITIONNOTIFY;
    description.dwBufferBytes = kProbeBufferBytes;
    description.lpwfxFormat = &format;
    IDirectSoundBuffer* buffer = nullptr;
    // The cooperative level is set before the buffer is created. If either call fails there is no
    // buffer to release, but the device itself still has to be let go below.
    if (SUCCEEDED(device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY)) &&
        SUCCEEDED(device->CreateSoundBuffer(&description, &buffer, nullptr))) {
        probe.opens = true;
        buffer->Release();
    }
    device->Release();
    return probe;
}

SoundProbe ProbeCaptureDevice(const SoundDeviceChoice& capture) {
    SoundProbe probe = Describe("TARVO_AUDIO_IN", capture);
    WAVEFORMATEX format = kPcmFormat;
    IDirectSoundCapture* device = nullptr;
    if (FAILED(DirectSoundCaptureCreate(&capture, &device, nullptr))) {
        return probe;
    }
    DSCBUFFERDESC description{};
    description.dwSize = sizeof description;
    description.dwBufferBytes = kProbeBufferBytes;
    description.lpwfxFormat = &format;
    IDirectSoundCaptureBuffer* buffer = nullptr;
    // Capture has no cooperative level to set, so creating the buffer is the whole test once the
    // device is open.
    if (SUCCEEDED(device->CreateCaptureBuffer(&description, &buffer, nullptr))) {
        probe.opens = true;
        buffer->Release();
    }
    device->Release();
    return probe;
}
