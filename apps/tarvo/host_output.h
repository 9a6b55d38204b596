#pragma once
// Where the messages of a script host go: one JSON object each, written whole. `tarvo host`
// writes them as lines on standard output; the web bridge as WebSocket text frames.
//
// Threads: Write is called from the control's thread (answers, events), its writer thread
// (FinishWritingAudioFile) and any thread that writes a developer text; each
// implementation makes one message go out whole.

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

using HostJson = nlohmann::ordered_json;

class HostOutput {
  public:
    virtual ~HostOutput() = default;
    virtual void Write(const HostJson& message) = 0;
};

// The text of one message. Texts that are not valid UTF-8 are written with replacement
// characters instead of failing (the host's own texts are mapped to UTF-8 before).
std::string MessageText(const HostJson& message);

// One line per message on standard output, flushed after each; `lock` keeps lines whole.
class LineOutput final : public HostOutput {
  public:
    void Write(const HostJson& message) override;

  private:
    std::mutex lock;
};
