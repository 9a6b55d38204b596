#pragma once
// The WAV file in which the server keeps what it heard on its talk-back port: 16-bit mono
// PCM at 8000 samples/s, the decoded audio of every chunk of every connection in the order
// it arrived. The header is brought up to date after every append, so the file is a valid
// WAV file whenever another program reads it.
//
// Threads: every talk-back session appends; one lock keeps each append whole.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

#include "platform/win_types.h"

class TalkbackWavWriter {
  public:
    TalkbackWavWriter() = default;
    ~TalkbackWavWriter();
    TalkbackWavWriter(const TalkbackWavWriter&) = delete;
    TalkbackWavWriter& operator=(const TalkbackWavWriter&) = delete;

    // Creates (or truncates) `path` with an empty WAV file. false with a reason.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const { return file != nullptr; }

    // Appends PCM bytes (16-bit little-endian samples); false once a write failed.
    bool Append(std::span<const BYTE> pcm);

    // Seconds of audio written so far.
    double Seconds();

  private:
    bool WriteHeader();

    std::mutex lock;
    FILE* file = nullptr;    // guarded by lock
    uint64_t dataBytes = 0;  // guarded by lock
    bool failed = false;     // guarded by lock
};
