#include "platform/sound/page_audio_link.h"

namespace {

// The `page` output: plays in real time (the ring's clock, ticked every 20 ms by the period
// below) and hands every block the cursor passes to the page's link. Called under the
// buffer's ring lock, after SetFormat on the creating thread.
class CPageOutput : public CSoundStream {
  public:
    explicit CPageOutput(std::shared_ptr<CPageAudioLink> link) : link(std::move(link)) {}
    ~CPageOutput() override { link->OutputEnded(); }

    HRESULT SetFormat(const WAVEFORMATEX& newFormat) override {
        format = newFormat;
        format.cbSize = 0;
        return DS_OK;
    }

    long Transfer(BYTE* data, DWORD frames) override {
        link->Played(format, data, static_cast<size_t>(frames) * format.nBlockAlign);
        return static_cast<long>(frames);
    }

    void End() override { link->OutputEnded(); }

    // Not a device to serve, but the page should get its blocks evenly, every 20 ms.
    DWORD PeriodFrames() const override { return format.nSamplesPerSec / 50; }

  private:
    const std::shared_ptr<CPageAudioLink> link;
    WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
};

// The `page` capture: the page's microphone in real time (the ring's clock), through the
// link's jitter buffer. Called under the buffer's ring lock.
class CPageCapture : public CSoundStream {
  public:
    explicit CPageCapture(std::shared_ptr<CPageAudioLink> link) : link(std::move(link)) {}

    HRESULT SetFormat(const WAVEFORMATEX& format) override {
        const bool same =
            format.nChannels == 1 && format.nSamplesPerSec == 8000 && format.wBitsPerSample == 16;
        return same ? DS_OK : DSERR_BADFORMAT;
    }

    void Begin() override { link->CaptureBegan(); }

    long Transfer(BYTE* data, DWORD frames) override {
        link->TakeCaptured(data, frames);
        return static_cast<long>(frames);
    }

    DWORD PeriodFrames() const override { return 8000 / 50; }

  private:
    const std::shared_ptr<CPageAudioLink> link;
};

}  // namespace

std::unique_ptr<CSoundStream> OpenPageOutput(std::shared_ptr<CPageAudioLink> link,
                                             HRESULT* result) {
    *result = DS_OK;
    return std::make_unique<CPageOutput>(std::move(link));
}

std::unique_ptr<CSoundStream> OpenPageCapture(std::shared_ptr<CPageAudioLink> link,
                                              HRESULT* result) {
    *result = DS_OK;
    return std::make_unique<CPageCapture>(std::move(link));
}
