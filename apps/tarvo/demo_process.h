#pragma once
// The programs the demo starts: the demo server and the command-line tools (espeak-ng,
// sox, ffmpeg, ffprobe). Each child runs in a process group of its own, so that a Ctrl-C
// at the terminal reaches the demo alone and the demo ends its children in order, and it
// is sent SIGTERM by the kernel should the demo die without cleaning up.
//
// Threads: the demo's main thread starts, waits for and ends every child (the kernel ties
// a child's parent-death signal to the thread that forked it). The interrupt flag is set
// by the SIGINT/SIGTERM handler and read anywhere.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// Installs the handler that turns SIGINT and SIGTERM into the interrupt flag.
void InstallDemoInterrupt();
bool DemoInterrupted();

// The full path of `name` (as given when it holds a '/'), searched in PATH; empty when
// there is no such executable.
std::string FindProgram(const std::string& name);

class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess();  // ends a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (a full path) with the demo's environment plus `extraEnvironment`
    // ("NAME=value" entries, which stay out of the process list), its standard output and
    // error going to `logPath` (created) and its standard input from /dev/null. false with
    // a reason in *error.
    bool Start(const std::vector<std::string>& argv,
               const std::vector<std::string>& extraEnvironment, const std::string& logPath,
               std::string* error);

    bool Running();
    // Waits up to `milliseconds` for the child to end; true once it has ended.
    bool WaitFor(int milliseconds);
    // SIGTERM, then SIGKILL after `graceMilliseconds`; waits for the end. Harmless when the
    // child has ended. Returns the child's exit status (128 + signal when killed).
    int Stop(int graceMilliseconds);
    // The exit status once the child has ended (128 + signal when a signal ended it).
    int ExitStatus() const { return status; }
    pid_t Pid() const { return pid; }

  private:
    pid_t pid = -1;
    bool ended = true;
    int status = 0;
};

// Runs a tool to its end: its standard output and error go to *output. false with a reason
// in *output when it cannot start, exits non-zero, outlives `seconds` or the demo is
// interrupted (the tool is then ended).
bool RunTool(const std::vector<std::string>& argv, int seconds, const std::string& logPath,
             std::string* output);
