#pragma once
// The progress line of a playing recording: its playing time and a bar over the stretch
// being played. On a terminal it is redrawn in place; otherwise one line a second, so a
// log stays short. Threads: the demo's main thread.

#include <chrono>
#include <cstdint>
#include <string>

#include "time_text.h"

class DemoProgress {
  public:
    // The stretch in milliseconds of the day.
    DemoProgress(const std::string& label, int64_t first, int64_t last);

    // `at`: milliseconds of the day of what plays now, negative for nothing yet. `force`
    // draws even when the last line is less than a second old.
    void Show(int64_t at, bool force);
    // Ends a line drawn in place before other output.
    void Break();

  private:
    std::string label;
    int64_t first;
    int64_t last;
    bool terminal;
    int64_t lastShown = -1;
    std::chrono::steady_clock::time_point lastLine{};
};

// Ends the progress line drawn in place, if one is, so that other output starts on a line
// of its own (the events print through this).
void EndProgressLine();
