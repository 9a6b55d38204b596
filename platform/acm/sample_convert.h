#pragma once
// 16-bit interleaved PCM to and from the sample layouts of libavcodec's audio frames
// (16- and 32-bit integers, 32- and 64-bit floats, packed or planar). Floats map 1.0 to
// 32768 and are rounded to nearest and clipped. Pure functions.

extern "C" {
#include <libavutil/frame.h>
}

#include <cstdint>

// Writes frame->nb_samples x channels samples; a frame with fewer channels repeats its
// first one, extra channels are left out. false for a layout not listed above.
bool FrameToPcm16(const AVFrame* frame, int channels, int16_t* pcm);

// Fills the first `samples` samples of every channel of a writable frame.
bool Pcm16ToFrame(const int16_t* pcm, int samples, int channels, AVFrame* frame);
