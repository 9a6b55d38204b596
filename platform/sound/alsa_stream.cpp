/*
 * Opens an ALSA PCM by name, negotiates a wave format and short buffer with it, and sorts later
 * read and write errors into wait, restart or give up. Open comes first and its PCM goes to the
 * constructor; the destructor closes it. SetFormat must succeed before frames move, since it fills
 * the period, frame size and silence byte and clears `failed`. Fail sets that flag again, and it
 * stays set until another SetFormat succeeds.
 */
#include "platform/sound/alsa_stream.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/debug/debug_output.h"

namespace {

constexpr unsigned kPeriodMicroseconds = 20000;
constexpr unsigned kBufferMicroseconds = 80000;

// ALSA calls this in place of its own printing. An error of 0 means there is no code to explain,
// so snd_strerror is left out; text beyond 511 characters is cut.
void AlsaErrorToDebugOutput(const char* file, int line, const char* function, int error,
                            const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    if (error != 0) {
        OutputDebugStringF("ALSA: %s:%d (%s) %s: %s\n", file, line, function, text,
                           snd_strerror(error));
    } else {
        OutputDebugStringF("ALSA: %s:%d (%s) %s\n", file, line, function, text);
    }
}

}  // namespace

snd_pcm_t* CAlsaStream::Open(const std::string& device, snd_pcm_stream_t stream, HRESULT* result) {
    static std::once_flag routed;
    // The handler is global to the ALSA library, so one call serves every stream. It runs before
    // snd_pcm_open so that the messages of the first open are caught too.
    std::call_once(routed, [] { snd_lib_error_set_handler(&AlsaErrorToDebugOutput); });
    *result = DSERR_NODRIVER;
    // The name is put between single quotes below, where either character would change how ALSA
    // parses it. The quotes keep commas in the name: hw:0,0 becomes plug:'hw:0,0'.
    if (device.find_first_of("'\\") != std::string::npos) {
        OutputDebugStringF("Sound: the ALSA device name %s may not hold ' or \\\n", device.c_str());
        return nullptr;
    }
    // The plug layer converts rate, channels and sample format to what the device takes.
    const std::string plugged = "plug:'" + device + "'";
    snd_pcm_t* pcm = nullptr;
    // Without blocking: a device that another program holds fails at once instead of waiting.
    const int error = snd_pcm_open(&pcm, plugged.c_str(), stream, SND_PCM_NONBLOCK);
    if (error < 0) {
        OutputDebugStringF("Sound: cannot open the ALSA %s device %s (%s)\n",
                           stream == SND_PCM_STREAM_PLAYBACK ? "output" : "capture", device.c_str(),
                           snd_strerror(error));
        return nullptr;
    }
    *result = DS_OK;
    return pcm;
}

CAlsaStream::~CAlsaStream() {
    snd_pcm_close(pcm);
}

HRESULT CAlsaStream::SetFormat(const WAVEFORMATEX& format) {
    // Hardware parameters cannot change on a running PCM, so it is stopped first. The result is
    // ignored because a newly opened PCM has nothing to stop.
    snd_pcm_drop(pcm);
    snd_pcm_hw_params_t* hardware = nullptr;
    snd_pcm_hw_params_alloca(&hardware);
    unsigned period = kPeriodMicroseconds;
    unsigned buffer = kBufferMicroseconds;
    // This starts from all the configurations the PCM offers, and each later call narrows them.
    // The first error skips the remaining calls, and `step` tells the message below how far the
    // setup came.
    int error = snd_pcm_hw_params_any(pcm, hardware);
    const char* step = "reading the hardware parameters";
    if (error >= 0) {
        step = "setting the sample format";
        error = snd_pcm_hw_params_set_access(pcm, hardware, SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    if (error >= 0) {
        error = snd_pcm_hw_params_set_format(
            pcm, hardware, format.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE);
    }
    if (error >= 0) {
        error = snd_pcm_hw_params_set_channels(pcm, hardware, format.nChannels);
    }
    if (error >= 0) {
        error = snd_pcm_hw_params_set_rate(pcm, hardware, format.nSamplesPerSec, 0);
    }
    // Left alone, some sound servers offer buffers of several seconds: the cursor would lag.
    if (error >= 0) {
        step = "setting the period and buffer times";
        // The "near" calls may settle on other times than asked, so the sizes are read back in
        // frames afterwards. At 8000 Hz, 20 ms and 80 ms would give 160 and 640 frames.
        error = snd_pcm_hw_params_set_period_time_near(pcm, hardware, &period, nullptr);
    }
    if (error >= 0) {
        error = snd_pcm_hw_params_set_buffer_time_near(pcm, hardware, &buffer, nullptr);
    }
    if (error >= 0) {
        step = "applying the hardware parameters";
        error = snd_pcm_hw_params(pcm, hardware);
    }
    if (error >= 0) {
        step = "reading the period and buffer sizes";
        error = snd_pcm_get_params(pcm, &bufferFrames, &periodFrames);
    }
    snd_pcm_sw_params_t* software = nullptr;
    snd_pcm_sw_params_alloca(&software);
    if (error >= 0) {
        step = "setting the start threshold";
        error = snd_pcm_sw_params_current(pcm, software);
    }
    if (error >= 0) {
        // Output starts with one period queued; the ring keeps more than that queued.
        error = snd_pcm_sw_params_set_start_threshold(pcm, software, periodFrames);
    }
    if (error >= 0) {
        error = snd_pcm_sw_params_set_avail_min(pcm, software, periodFrames);
    }
    if (error >= 0) {
        error = snd_pcm_sw_params(pcm, software);
    }
    if (error < 0) {
        OutputDebugStringF("Sound: ALSA device %s refuses %u Hz, %u channel(s), %u bits: %s (%s)\n",
                           device.c_str(), format.nSamplesPerSec, format.nChannels,
                           format.wBitsPerSample, step, snd_strerror(error));
        return DSERR_BADFORMAT;
    }
    frameBytes = format.nBlockAlign;
    // Unsigned 8-bit samples rest at their midpoint, 0x80; signed 16-bit samples rest at zero in
    // both bytes.
    silence = format.wBitsPerSample == 8 ? 0x80 : 0x00;
    failed = false;
    return DS_OK;
}

long CAlsaStream::Recover(long error) {
    // The PCM does not block, so -EAGAIN only means that no frame can move yet. Returning 0 frames
    // lets the caller try again later without giving up the device.
    if (error == -EAGAIN || error == -EINTR) {
        return 0;
    }
    // This prepares the PCM again after an overrun, underrun or suspend, and returns other errors
    // unchanged. It does not start a capture, which is why the caller must learn of the restart.
    const int recovered = snd_pcm_recover(pcm, static_cast<int>(error), 1);
    if (recovered < 0) {
        Fail("playing or capturing", recovered);
        return 0;
    }
    return kStreamRestarted;
}

void CAlsaStream::Fail(const char* doing, int error) {
    // Only the first failure is written, so a device that stays broken does not flood the debug
    // output.
    if (!failed) {
        OutputDebugStringF("Sound: ALSA device %s failed %s (%s); the sound goes on without it\n",
                           device.c_str(), doing, snd_strerror(error));
    }
    failed = true;
}
