#pragma once
// What a tool says and where: its data (the lines or JSON objects a script reads) on standard
// output, its status and progress on standard error, progress only on a terminal and fitted
// to its width. -q keeps only the errors and the data; -v adds the control's developer texts.
// The tool's main thread makes every call.

#include <CLI/CLI.hpp>

#include <string>

struct OutputOptions {
    bool quiet = false;
    bool verbose = false;
};

// -q/--quiet and -v/--verbose.
void AddOutputOptions(CLI::App* command, OutputOptions& options);

class ToolOutput {
  public:
    // `command` names the tool in its errors ("tarvo play"). With -v the control's developer
    // texts go to standard error while this object lives.
    ToolOutput(std::string command, const OutputOptions& options);
    ~ToolOutput();
    ToolOutput(const ToolOutput&) = delete;
    ToolOutput& operator=(const ToolOutput&) = delete;

    // One line of data on standard output. False once standard output is closed (a reader
    // such as `head` went away); the tool then stops as on an interrupt.
    bool Data(const std::string& line);
    // A status line on standard error, left out with -q.
    void Status(const std::string& line);
    // "tarvo play: MESSAGE" on standard error, always.
    void Error(const std::string& message);
    // Redraws the progress line in place: only on a terminal and without -q; cut to
    // ProgressWidth() so that it never wraps. Other output clears it first; the next call
    // draws it again below that output.
    void Progress(const std::string& line);
    // Whether Progress draws anything (a terminal, no -q).
    bool ShowsProgress() const { return terminal && !quiet; }
    // The columns a progress line may take.
    size_t ProgressWidth() const;
    // Ends a progress line, leaving it in sight, so that what follows starts on a line of
    // its own: once, for its final state.
    void EndProgress();

    bool Closed() const { return closed; }
    bool Verbose() const { return verbose; }

  private:
    void ClearProgress();

    std::string command;
    bool quiet;
    bool verbose;
    bool terminal;
    bool drawn = false;
    bool closed = false;
};
