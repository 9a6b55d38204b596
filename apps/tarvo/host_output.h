#pragma once
// Standard output of the script host: one JSON object per line, flushed after each line.
// Events, debug texts and message boxes may come from any thread; each line goes out
// whole (one lock), and texts that are not valid UTF-8 are written with replacement
// characters instead of failing.

#include <mutex>
#include <nlohmann/json.hpp>

using HostJson = nlohmann::ordered_json;

class HostOutput {
  public:
    void WriteLine(const HostJson& line);

  private:
    std::mutex lock;
};
