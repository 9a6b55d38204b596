#pragma once
// The recordings the server offers: one per WAV file of a folder, or generated ones. Built
// on the main thread before the server listens and read-only afterwards, so every session
// thread searches it without a lock. Times are UTC to the millisecond.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/tarvo-server/wav_file.h"

using RecordingTime = std::chrono::sys_time<std::chrono::milliseconds>;

struct Recording {
    RecordingTime start;
    RecordingTime end;
    std::filesystem::path file;  // empty for a generated recording
    WavInfo wav;                 // the file's format; zero for a generated recording
};

// A generated recording: this long, at the start of every hour of every date.
inline constexpr std::chrono::seconds kGeneratedLength{60};

class RecordingCatalog {
  public:
    // Every WAV file of `folder` becomes a recording. A file named YYYYMMDD-HHMMSS*.wav (or
    // with _ or T or nothing between) starts then; any other ends at its modification time.
    // Files that are not 8- or 16-bit PCM WAV are left out with a line in *notes.
    bool LoadFolder(const std::filesystem::path& folder, std::vector<std::string>* notes,
                    std::string* error);

    // Recordings that overlap [from, to], ordered by start.
    std::vector<Recording> Find(RecordingTime from, RecordingTime to) const;

    bool IsGenerated() const { return generated; }
    size_t FileCount() const { return files.size(); }

  private:
    bool generated = true;
    std::vector<Recording> files;  // ordered by start
};

// "YYYYMMDDHHMMSS", the form the play reply lists recordings in.
std::string RecordingTimeText(RecordingTime time);
