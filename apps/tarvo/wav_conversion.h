#pragma once
// `tarvo talk --in FILE.wav` takes any WAV file of PCM or float samples (any rate, any
// number of channels); the capture device reads 16-bit mono 8000 Hz. This converts one into
// the other with libswresample (channels mixed down, rate converted). Any thread.

#include <string>

// Writes `source` as a 16-bit mono 8000 Hz WAV file at `target`. Empty on success, else what
// is wrong in words ("not a WAV file", "holds A-law samples: give PCM or float samples").
std::string ConvertWavForCapture(const std::string& source, const std::string& target);
