#include "platform/sound/sound_stream.h"

namespace {

// The `null` output: plays in real time (the ring's clock) and discards. It has no state to
// guard.
class CNullOutput : public CSoundStream {
  public:
    HRESULT SetFormat(const WAVEFORMATEX& /*format*/) override { return DS_OK; }
    long Transfer(BYTE* /*data*/, DWORD frames) override { return static_cast<long>(frames); }
};

}  // namespace

std::unique_ptr<CSoundStream> OpenNullOutput(HRESULT* result) {
    *result = DS_OK;
    return std::make_unique<CNullOutput>();
}
