// A program the tests run as a user runs it: arguments and environment of the test's
// choosing, standard input on a pipe, its output read into lines as it comes.

#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern const std::string kTarvoProgram;   // the tarvo command
extern const std::string kServerProgram;  // tarvo-server

struct ChildOptions {
    std::vector<std::string> env;    // NAME=VALUE entries, replacing the test's own NAME
    std::vector<std::string> unset;  // names left out of the environment
    bool mergeErrors = false;        // standard error into the output, else kept apart
    bool pipeInput = false;          // standard input on a pipe, else /dev/null
};

// The test's thread calls every method; one reader thread per output pipe appends to the
// streams, which `lock` guards.
class ChildProcess {
  public:
    static constexpr std::chrono::milliseconds kWait{30000};
    static constexpr int kNotEnded = -1;  // Wait's result when the time ran out

    ChildProcess(const std::string& program, std::vector<std::string> args,
                 ChildOptions options = {});
    // Closes the input, ends the program (SIGTERM, then SIGKILL after 10 s) and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // `line` and a newline on the standard input.
    bool Send(const std::string& line);
    void CloseInput();

    // The next line of output not read before; nullopt once the output ended or the time ran out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = kWait);
    // The first line of output that contains `text` (waiting for it); "" once the output
    // ended or the time ran out.
    std::string WaitForLine(const std::string& text, std::chrono::milliseconds timeout = kWait);
    // True once `count` lines of output contain `text` (waiting for them).
    bool WaitForLines(const std::string& text, size_t count,
                      std::chrono::milliseconds timeout = kWait);
    // True once the output so far (the unfinished line too) holds `text`.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = kWait);
    std::vector<std::string> Lines();
    std::vector<std::string> LinesWith(const std::string& text);
    std::string Output();  // everything the program wrote so far (with mergeErrors, errors too)
    std::string Errors();  // its standard error, when kept apart

    pid_t Pid() const { return pid; }
    // False when the program has ended or the signal could not be sent.
    bool Signal(int number);
    // The exit status (128 + the signal that ended it), once the program ended and its output
    // came to an end; kNotEnded when it still runs after `timeout`.
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  private:
    struct Stream {
        std::string text;                // all that came
        std::vector<std::string> lines;  // its finished lines (the last one at the end too)
        size_t pendingFrom = 0;          // where the unfinished line begins in `text`
        size_t nextToRead = 0;           // ReadLine's place in `lines`
        bool ended = false;
    };

    void Read(int fd, Stream* stream);

    pid_t pid = -1;
    int exitStatus = kNotEnded;
    int toChild = -1;
    int stopReaders[2] = {-1, -1};  // a byte on it ends the readers
    std::vector<std::thread> readers;
    std::mutex lock;
    std::condition_variable changed;
    Stream out;  // guarded by lock
    Stream err;  // guarded by lock
};

// What a program that ran to its end wrote, and its exit status.
struct Finished {
    int status = ChildProcess::kNotEnded;
    std::string out;
    std::string err;  // empty with mergeErrors
};

// Runs `program` until it ends (its input is /dev/null).
Finished RunToEnd(const std::string& program, std::vector<std::string> args,
                  ChildOptions options = {});

// The port of the server's first line, "HQM listening on 127.0.0.1:PORT"; 0 (and a test
// failure) when its first line is another or none comes.
uint16_t HQMPort(ChildProcess& server);
// The port of its line "talk-back listening on 127.0.0.1:PORT"; 0 when none comes.
uint16_t TalkbackPort(ChildProcess& server);

// tarvo-server on loopback ports of its own choosing.
class ServerChild {
  public:
    // Runs it with `--listen 127.0.0.1:0` (and `--talkback 127.0.0.1:0` when `talkback`)
    // before `args`, and reads the ports it names.
    ServerChild(std::vector<std::string> args, ChildOptions options, bool talkback = false);

    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    std::string TalkbackAddress() const { return "127.0.0.1:" + std::to_string(talkbackPort); }

    ChildProcess process;
    uint16_t port = 0;
    uint16_t talkbackPort = 0;
};
