#include <cstring>

#include "platform/sound/sound_stream.h"

namespace {

// The `silence` input: digital silence in real time (the ring's clock). Called under the
// buffer's ring lock, after SetFormat on the creating thread.
class CSilenceCapture : public CSoundStream {
  public:
    HRESULT SetFormat(const WAVEFORMATEX& format) override {
        frameBytes = format.nBlockAlign;
        silence = format.wBitsPerSample == 8 ? 0x80 : 0x00;
        return DS_OK;
    }
    long Transfer(BYTE* data, DWORD frames) override {
        std::memset(data, silence, static_cast<size_t>(frames) * frameBytes);
        return static_cast<long>(frames);
    }

  private:
    DWORD frameBytes = 2;
    BYTE silence = 0;
};

}  // namespace

std::unique_ptr<CSoundStream> OpenSilenceCapture(HRESULT* result) {
    *result = DS_OK;
    return std::make_unique<CSilenceCapture>();
}
