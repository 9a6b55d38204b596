#include <algorithm>

#include "platform/sound/alsa_stream.h"

namespace {

// The most the ring keeps queued in the device ahead of the play cursor. The engines
// refill a half of their buffer after the cursor leaves it; the bytes queued ahead are taken
// from the other half, so this must stay well under a half (120 ms and more).
constexpr DWORD kMaxLeadMilliseconds = 60;

// ALSA output: plays the frames on an ALSA device. The device's own pace holds the cursor
// back (a write takes only what fits; the ring feeds it each period); the ring's clock holds it
// back where the device takes everything at once (the file plugin on a `null` slave). Called
// under the buffer's ring lock once SetFormat has returned.
class CAlsaOutput : public CAlsaStream {
  public:
    CAlsaOutput(snd_pcm_t* pcm, std::string device) : CAlsaStream(pcm, std::move(device)) {}

    HRESULT SetFormat(const WAVEFORMATEX& format) override {
        const HRESULT result = CAlsaStream::SetFormat(format);
        const auto most =
            static_cast<snd_pcm_uframes_t>(format.nSamplesPerSec) * kMaxLeadMilliseconds / 1000;
        // At least a period: the device starts once one is queued.
        lead =
            static_cast<DWORD>(std::max(periodFrames, std::min(bufferFrames - periodFrames, most)));
        return result;
    }

    void Begin() override {
        const int error = snd_pcm_prepare(pcm);
        if (error < 0) {
            Fail("preparing to play", error);
        }
    }

    void End() override { snd_pcm_drop(pcm); }

    long Transfer(BYTE* data, DWORD frames) override {
        if (failed) {
            return static_cast<long>(frames);
        }
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm, data, frames);
        return written >= 0 ? static_cast<long>(written) : Recover(written);
    }

    DWORD DelayFrames() override {
        snd_pcm_sframes_t delay = 0;
        if (failed || snd_pcm_delay(pcm, &delay) < 0 || delay < 0) {
            return 0;
        }
        return static_cast<DWORD>(delay);
    }

    DWORD LeadFrames() const override { return lead; }

  private:
    DWORD lead = 0;
};

}  // namespace

std::unique_ptr<CSoundStream> OpenAlsaOutput(const std::string& device, HRESULT* result) {
    snd_pcm_t* pcm = CAlsaStream::Open(device, SND_PCM_STREAM_PLAYBACK, result);
    if (pcm == nullptr) {
        return nullptr;
    }
    return std::make_unique<CAlsaOutput>(pcm, device);
}
