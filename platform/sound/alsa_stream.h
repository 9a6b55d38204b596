#pragma once
// CAlsaStream: what ALSA output and capture share: the PCM, opened through ALSA's plug layer
// (which converts to what the hardware takes) without blocking, its hardware set up with
// period and buffer sizes of about 20 ms and 80 ms, and the handling of a device that fails.
// ALSA's own error printing goes to the debug output, never to the terminal.
//
// Called under its buffer's ring lock once SetFormat (on the creating thread) has returned;
// the destructor runs after the ring is gone. No lock of its own is needed.

#include <alsa/asoundlib.h>

#include <string>

#include "platform/sound/sound_stream.h"

class CAlsaStream : public CSoundStream {
  public:
    ~CAlsaStream() override;

    HRESULT SetFormat(const WAVEFORMATEX& format) override;
    DWORD PeriodFrames() const override { return static_cast<DWORD>(periodFrames); }

    // Opens `device` for `stream` through the plug layer, or null with *result set.
    static snd_pcm_t* Open(const std::string& device, snd_pcm_stream_t stream, HRESULT* result);

  protected:
    CAlsaStream(snd_pcm_t* pcm, std::string device) : pcm(pcm), device(std::move(device)) {}

    // After an error of a read or write: kStreamRestarted when the device could be restarted,
    // else the device is given up (`failed`) and 0 is returned.
    long Recover(long error);
    void Fail(const char* doing, int error);

    snd_pcm_t* const pcm;
    const std::string device;
    snd_pcm_uframes_t periodFrames = 0;
    snd_pcm_uframes_t bufferFrames = 0;
    DWORD frameBytes = 2;
    BYTE silence = 0;     // a silent byte of the format
    bool failed = false;  // the device is given up: frames are discarded or silent
};
