#include <cmath>
#include <numbers>

#include "platform/debug/debug_output.h"
#include "platform/sound/sound_stream.h"

namespace {

// Half of full scale: a loud tone that leaves room for codecs to overshoot.
constexpr double kAmplitude = 0.5;

// The `tone:HZ` input: a sine wave of HZ hertz in real time (the cursor thread's clock), the
// same on every channel, its phase running on across stretches. Used by the buffer's cursor
// thread alone, after SetFormat on the creating thread.
class CToneCapture : public CSoundStream {
  public:
    explicit CToneCapture(double hertz) : hertz(hertz) {}

    HRESULT SetFormat(const WAVEFORMATEX& format) override {
        if (hertz >= format.nSamplesPerSec / 2.0) {
            OutputDebugStringF("Sound: a %g Hz tone cannot be captured at %u samples/s\n", hertz,
                               format.nSamplesPerSec);
            return DSERR_BADFORMAT;
        }
        channels = format.nChannels;
        eightBit = format.wBitsPerSample == 8;
        step = hertz / format.nSamplesPerSec;
        return DS_OK;
    }

    long Transfer(BYTE* data, DWORD frames) override {
        for (DWORD frame = 0; frame < frames; ++frame) {
            const double value = kAmplitude * std::sin(2.0 * std::numbers::pi * phase);
            phase += step;
            phase -= std::floor(phase);
            for (DWORD channel = 0; channel < channels; ++channel) {
                if (eightBit) {
                    *data++ = static_cast<BYTE>(std::lround(128.0 + value * 127.0));
                } else {
                    const auto sample = static_cast<int16_t>(std::lround(value * 32767.0));
                    *data++ = static_cast<BYTE>(sample & 0xFF);
                    *data++ = static_cast<BYTE>((sample >> 8) & 0xFF);
                }
            }
        }
        return static_cast<long>(frames);
    }

  private:
    const double hertz;
    DWORD channels = 1;
    bool eightBit = false;
    double step = 0.0;   // cycles per frame
    double phase = 0.0;  // cycles, 0 to 1
};

}  // namespace

std::unique_ptr<CSoundStream> OpenToneCapture(double hertz, HRESULT* result) {
    *result = DS_OK;
    return std::make_unique<CToneCapture>(hertz);
}
