#include "demo_sound_probe.h"

#include <cstdlib>

#include "common/pcm_format.h"
#include "platform/sound/dsound.h"
#include "platform/sound/dsound_capture.h"

namespace {

// 250 ms of the system's PCM format.
constexpr DWORD kProbeBufferBytes = 4000;

SoundProbe Describe(const char* variable) {
    SoundProbe probe;
    const char* value = std::getenv(variable);
    probe.chosenByUser = value != nullptr && *value != '\0' && std::string(value) != "default";
    probe.device = probe.chosenByUser ? std::string(variable) + "=" + value : "the default device";
    return probe;
}

}  // namespace

SoundProbe ProbeOutputDevice() {
    SoundProbe probe = Describe("TARVO_AUDIO_OUT");
    WAVEFORMATEX format = kPcmFormat;
    IDirectSound* device = nullptr;
    if (FAILED(DirectSoundCreate(nullptr, &device, nullptr))) {
        return probe;
    }
    DSBUFFERDESC description{};
    description.dwSize = sizeof description;
    description.dwFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_CTRLPOSITIONNOTIFY;
    description.dwBufferBytes = kProbeBufferBytes;
    description.lpwfxFormat = &format;
    IDirectSoundBuffer* buffer = nullptr;
    if (SUCCEEDED(device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY)) &&
        SUCCEEDED(device->CreateSoundBuffer(&description, &buffer, nullptr))) {
        probe.opens = true;
        buffer->Release();
    }
    device->Release();
    return probe;
}

SoundProbe ProbeCaptureDevice() {
    SoundProbe probe = Describe("TARVO_AUDIO_IN");
    WAVEFORMATEX format = kPcmFormat;
    IDirectSoundCapture* device = nullptr;
    if (FAILED(DirectSoundCaptureCreate(nullptr, &device, nullptr))) {
        return probe;
    }
    DSCBUFFERDESC description{};
    description.dwSize = sizeof description;
    description.dwBufferBytes = kProbeBufferBytes;
    description.lpwfxFormat = &format;
    IDirectSoundCaptureBuffer* buffer = nullptr;
    if (SUCCEEDED(device->CreateCaptureBuffer(&description, &buffer, nullptr))) {
        probe.opens = true;
        buffer->Release();
    }
    device->Release();
    return probe;
}
