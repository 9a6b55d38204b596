/*
 * Keeps a redrawn progress line from mixing with the tool's other output. One flag remembers
 * whether such a line is on the screen: data, status and error lines wipe it first, while
 * EndProgress leaves it in sight and moves to the next line. The first failed write to standard
 * output is remembered too, and later data is refused.
 */
#include "tool_output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/debug/debug_output.h"

namespace {

// The terminal's width in columns; 80 when it does not say.
size_t TerminalWidth() {
    winsize size{};
    // Asked anew on each call, so a resized terminal is followed. A width of 0 counts as unknown.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

}  // namespace

void AddOutputOptions(CLI::App* command, OutputOptions& options) {
    auto* quiet = command->add_flag("-q,--quiet", options.quiet,
                                    "print only errors (and the data on standard output)");
    command->add_flag("-v,--verbose", options.verbose, "also print the control's developer texts")
        ->excludes(quiet);
}

ToolOutput::ToolOutput(std::string command, const OutputOptions& options)
    : command(std::move(command)),
      quiet(options.quiet),
      verbose(options.verbose),
      terminal(isatty(STDERR_FILENO) != 0) {
    if (verbose) {
        SetDebugOutputSink([](std::string_view text) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            // Texts without a line end get one, so that the next output does not continue on the
            // same line.
            if (!text.empty() && text.back() != '\n') {
                std::fputc('\n', stderr);
            }
        });
    }
}

ToolOutput::~ToolOutput() {
    // Done first, so that a shell prompt does not land on the progress line.
    EndProgress();
    if (verbose) {
        SetDebugOutputSink({});
    }
}

bool ToolOutput::Data(const std::string& line) {
    if (closed) {
        return false;
    }
    ClearProgress();
    errno = 0;
    // Flushing after each line makes a failure show up in the call that wrote the line, not at
    // some later one when the buffer fills.
    if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF ||
        std::fflush(stdout) != 0) {
        closed = true;
    }
    return !closed;
}

void ToolOutput::Status(const std::string& line) {
    if (!quiet) {
        ClearProgress();
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

void ToolOutput::Error(const std::string& message) {
    ClearProgress();
    std::fprintf(stderr, "%s: %s\n", command.c_str(), message.c_str());
}

void ToolOutput::Progress(const std::string& line) {
    if (!ShowsProgress()) {
        return;
    }
    // "\r" to the line's start, the line, then "erase to the end of the line".
    std::fprintf(stderr, "\r%s\033[K", line.substr(0, ProgressWidth()).c_str());
    std::fflush(stderr);
    drawn = true;
}

size_t ToolOutput::ProgressWidth() const {
    return TerminalWidth() - 1;  // the last column would wrap on some terminals
}

void ToolOutput::ClearProgress() {
    if (drawn) {
        std::fputs("\r\033[K", stderr);
        drawn = false;
    }
}

void ToolOutput::EndProgress() {
    if (drawn) {
        std::fputc('\n', stderr);
        drawn = false;
    }
}
