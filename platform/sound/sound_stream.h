#pragma once
// The backend behind a sound buffer: one stream of sample frames to a device (output) or from
// one (capture). The buffer's cursor thread is the only caller once the format is set, so a
// stream needs no lock of its own; SetFormat runs on the thread that creates the buffer,
// before the cursor thread starts.
//
// Streams are chosen and opened in one place, OpenSoundStream, from the device choice the
// host gave. A clock stream (null, wav:, silence, tone:) takes or gives any number of
// frames at once; the cursor thread paces it by the real-time clock. A device stream (ALSA)
// paces itself too: Transfer takes or gives no more than the device has room or data for.

#include <memory>
#include <string>

#include "platform/sound/dsound_types.h"
#include "platform/sound/sound_device_choice.h"

// Transfer's result when the device ran dry (output) or over (capture) and was restarted.
inline constexpr long kStreamRestarted = -1;

class CSoundStream {
  public:
    virtual ~CSoundStream() = default;

    // The PCM format of the buffer (validated by the caller: PCM, 8/16 bits, 1-2 channels).
    // May be called again for a later buffer of the same device. DS_OK or an error HRESULT.
    virtual HRESULT SetFormat(const WAVEFORMATEX& format) = 0;

    // A stretch of playback or capture begins (Play, Start) or ends (Stop, a jump of the
    // cursor); End drops what the device still holds.
    virtual void Begin() {}
    virtual void End() {}

    // Output: takes up to `frames` frames from `data`. Capture: fills up to `frames` frames
    // into `data`. Returns the frames moved (0 when the device must be waited for) or
    // kStreamRestarted. A stream whose device failed for good writes why to the debug output
    // once and from then on moves every frame asked for, so the clock keeps the cursor going.
    virtual long Transfer(BYTE* data, DWORD frames) = 0;

    // Waits up to `milliseconds` for the device to have room (output) or data (capture).
    virtual void Wait(int milliseconds) { (void)milliseconds; }

    // Output: frames handed to the device and not yet heard.
    virtual DWORD DelayFrames() { return 0; }

    // Output: how far ahead of the play cursor the cursor thread keeps the device fed.
    virtual DWORD LeadFrames() const { return 0; }
};

// Opens the stream that `device` names for `direction`. On failure (a device that is busy or
// missing, a choice of the other direction) returns null with *result set to an error
// HRESULT, after writing why to the debug output; nothing waits for a device.
std::unique_ptr<CSoundStream> OpenSoundStream(SoundDirection direction,
                                              const SoundDeviceChoice& device, HRESULT* result);

// The backends, one file each; OpenSoundStream chooses among them. Each returns null with
// *result set when it cannot open.
std::unique_ptr<CSoundStream> OpenAlsaOutput(const std::string& device, HRESULT* result);
std::unique_ptr<CSoundStream> OpenAlsaCapture(const std::string& device, HRESULT* result);
std::unique_ptr<CSoundStream> OpenNullOutput(HRESULT* result);
std::unique_ptr<CSoundStream> OpenWavOutput(const std::string& path, HRESULT* result);
std::unique_ptr<CSoundStream> OpenSilenceCapture(HRESULT* result);
std::unique_ptr<CSoundStream> OpenToneCapture(double hertz, HRESULT* result);
std::unique_ptr<CSoundStream> OpenWavCapture(const std::string& path, HRESULT* result);
