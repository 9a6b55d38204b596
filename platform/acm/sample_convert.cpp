/*
 * Picks the element type from the frame's sample format, then walks the frame channel by channel
 * and converts each sample through a specialization for that type. Both directions index the
 * 16-bit side as sample * channels + channel and differ only in which side they write. Nothing is
 * allocated here, so the caller's buffer and the frame's planes must already hold the counts
 * passed in. An unlisted format returns false before any sample is touched.
 */
#include "platform/acm/sample_convert.h"

#include <cmath>

namespace {

// Needed at the top of the range: 1.0 scales to 32768, one past the largest int16_t, and becomes
// 32767, while -1.0 gives exactly -32768.
int16_t ClipToPcm16(long value) {
    return static_cast<int16_t>(value < -32768 ? -32768 : value > 32767 ? 32767 : value);
}

template <typename Sample>
int16_t ToPcm16(Sample value);

template <>
int16_t ToPcm16(int16_t value) {
    return value;
}
template <>
int16_t ToPcm16(int32_t value) {
    // Drops the low 16 bits without rounding, so 0x00018000 becomes 1; the high half fits, so no
    // clipping is needed.
    return static_cast<int16_t>(value >> 16);
}
template <>
int16_t ToPcm16(float value) {
    return ClipToPcm16(std::lrintf(value * 32768.0f));
}
template <>
int16_t ToPcm16(double value) {
    return ClipToPcm16(std::lrint(value * 32768.0));
}

template <typename Sample>
Sample FromPcm16(int16_t value);

template <>
int16_t FromPcm16(int16_t value) {
    return value;
}
template <>
int32_t FromPcm16(int16_t value) {
    // Shifts as unsigned because shifting a negative signed value left was undefined before C++20;
    // -1 becomes -65536, which ToPcm16 turns back into -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(value)) << 16);
}
template <>
float FromPcm16(int16_t value) {
    return value / 32768.0f;
}
template <>
double FromPcm16(int16_t value) {
    return value / 32768.0;
}

// Channel by channel: a planar channel is a run of samples, a packed one every
// frameChannels-th sample.
template <typename Sample>
void ReadFrame(const AVFrame* frame, bool planar, int channels, int16_t* pcm) {
    const int frameChannels = frame->ch_layout.nb_channels;
    for (int channel = 0; channel < channels; ++channel) {
        const int source = channel < frameChannels ? channel : 0;
        const Sample* data =
            reinterpret_cast<const Sample*>(frame->extended_data[planar ? source : 0]);
        // The step is the frame's own channel count, not the caller's: a packed stereo frame read
        // as mono takes elements 0, 2, 4.
        const int stride = planar ? 1 : frameChannels;
        data += planar ? 0 : source;
        for (int sample = 0; sample < frame->nb_samples; ++sample) {
            pcm[sample * channels + channel] = ToPcm16(data[sample * stride]);
        }
    }
}

template <typename Sample>
void WriteFrame(const int16_t* pcm, int samples, bool planar, int channels, AVFrame* frame) {
    for (int channel = 0; channel < channels; ++channel) {
        Sample* data = reinterpret_cast<Sample*>(frame->extended_data[planar ? channel : 0]);
        // Here the step is the caller's count, so a packed frame must be laid out for exactly
        // `channels` channels; unlike ReadFrame there is no fallback.
        const int stride = planar ? 1 : channels;
        data += planar ? 0 : channel;
        for (int sample = 0; sample < samples; ++sample) {
            data[sample * stride] = FromPcm16<Sample>(pcm[sample * channels + channel]);
        }
    }
}

}  // namespace

bool FrameToPcm16(const AVFrame* frame, int channels, int16_t* pcm) {
    switch (static_cast<AVSampleFormat>(frame->format)) {
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P:
            ReadFrame<int16_t>(frame, frame->format == AV_SAMPLE_FMT_S16P, channels, pcm);
            return true;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
            ReadFrame<int32_t>(frame, frame->format == AV_SAMPLE_FMT_S32P, channels, pcm);
            return true;
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
            ReadFrame<float>(frame, frame->format == AV_SAMPLE_FMT_FLTP, channels, pcm);
            return true;
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
            ReadFrame<double>(frame, frame->format == AV_SAMPLE_FMT_DBLP, channels, pcm);
            return true;
        default:
            return false;
    }
}

// The count comes from the caller; frame->nb_samples is neither read nor set, and frame->format
// must be set beforehand.
bool Pcm16ToFrame(const int16_t* pcm, int samples, int channels, AVFrame* frame) {
    switch (static_cast<AVSampleFormat>(frame->format)) {
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P:
            WriteFrame<int16_t>(pcm, samples, frame->format == AV_SAMPLE_FMT_S16P, channels, frame);
            return true;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
            WriteFrame<int32_t>(pcm, samples, frame->format == AV_SAMPLE_FMT_S32P, channels, frame);
            return true;
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
            WriteFrame<float>(pcm, samples, frame->format == AV_SAMPLE_FMT_FLTP, channels, frame);
            return true;
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
            WriteFrame<double>(pcm, samples, frame->format == AV_SAMPLE_FMT_DBLP, channels, frame);
            return true;
        default:
            return false;
    }
}
