#include <cstring>

#include "platform/sound/alsa_stream.h"

namespace {

// ALSA capture: takes the frames an ALSA device has captured. The device's own pace holds
// the capture position back (a read gives only what has arrived; the ring reads each
// period); the ring's clock holds it back where the device gives everything at once (the
// file plugin reading its `infile` over a `null` slave). Called under the buffer's ring lock once
// SetFormat has returned.
class CAlsaCapture : public CAlsaStream {
  public:
    CAlsaCapture(snd_pcm_t* pcm, std::string device) : CAlsaStream(pcm, std::move(device)) {}

    void Begin() override {
        int error = snd_pcm_prepare(pcm);
        if (error >= 0) {
            error = snd_pcm_start(pcm);
        }
        if (error < 0) {
            Fail("starting to capture", error);
        }
    }

    void End() override { snd_pcm_drop(pcm); }

    long Transfer(BYTE* data, DWORD frames) override {
        if (!failed) {
            const snd_pcm_sframes_t read = snd_pcm_readi(pcm, data, frames);
            if (read >= 0) {
                return static_cast<long>(read);
            }
            const long recovered = Recover(read);
            if (recovered == kStreamRestarted) {
                const int error = snd_pcm_start(pcm);
                if (error < 0) {
                    Fail("restarting the capture", error);
                }
            }
            if (!failed) {
                return recovered;
            }
        }
        // The device is given up: silence, in real time.
        std::memset(data, silence, static_cast<size_t>(frames) * frameBytes);
        return static_cast<long>(frames);
    }
};

}  // namespace

std::unique_ptr<CSoundStream> OpenAlsaCapture(const std::string& device, HRESULT* result) {
    snd_pcm_t* pcm = CAlsaStream::Open(device, SND_PCM_STREAM_CAPTURE, result);
    if (pcm == nullptr) {
        return nullptr;
    }
    return std::make_unique<CAlsaCapture>(pcm, device);
}
