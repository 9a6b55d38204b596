/*
 * Programs are started with fork and exec, watched by polling and ended by signalling their
 * process group. RunTool is the whole path for a command-line tool: find it, start it, poll it
 * against a time limit and the interrupt flag, stop it, then read its log back. Running is the one
 * place that collects the child's exit status, and it remembers the result because the system
 * hands that status out only once; waiting and stopping both go through it.
 */
#include "demo_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

// Atomic because the handler can run on any thread, in the middle of other code. Nothing sets it
// back, so one interrupt ends every later wait that looks at it.
std::atomic<bool> interrupted{false};

void OnInterrupt(int) {
    interrupted = true;
}

// How often a wait looks at the child and at the interrupt flag.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// The regular-file test matters because directories usually have the execute bit too. stat follows
// symbolic links, so a link to a program passes.
bool IsExecutable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Exit code 3 gives 3; a child ended by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
int StatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : 1;
}

// Builds the null-terminated array that execve expects. The pointers lead into `texts`, which must
// outlive them and stay unchanged.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

void InstallDemoInterrupt() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    // The control's threads may take the signal: their socket and device calls go on.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool DemoInterrupted() {
    return interrupted;
}

std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return IsExecutable(name) ? name : "";
    }
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty PATH entry, as in "/usr/bin::/bin", stands for the current directory.
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (IsExecutable(candidate)) {
            return candidate;
        }
    }
    return "";
}

ChildProcess::~ChildProcess() {
    // Returns at once when nothing was started, since `ended` begins as true.
    Stop(1000);
}

// The child's record is written only after a successful fork, so a failed start leaves the object
// as it was. A failed exec is not seen here: it shows later as exit status 127. An earlier child
// must have ended, because its pid is overwritten.
bool ChildProcess::Start(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnvironment,
                         const std::string& logPath, std::string* error) {
    if (argv.empty()) {
        *error = "nothing to run";
        return false;
    }
    // Everything the child needs is made before the fork: between fork and exec a child of
    // a threaded process may only make async-signal-safe calls.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const std::string& extra : extraEnvironment) {
            // The comparison includes the '=', so "TARVO_AUDIO_OUT=null" replaces the inherited
            // TARVO_AUDIO_OUT (16 characters compared) but leaves a longer name such as
            // TARVO_AUDIO_OUT2 alone. Every extra entry must hold a '='.
            const size_t equals = extra.find('=');
            replaced = replaced || text.compare(0, equals + 1, extra, 0, equals + 1) == 0;
        }
        if (!replaced) {
            environment.push_back(text);
        }
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> argp = Pointers(arguments);
    std::vector<char*> envp = Pointers(environment);

    // Close-on-exec keeps these descriptors out of the new program; the copies dup2 makes on 0, 1
    // and 2 lack that flag and stay open. Mode 0600 creates the log for its owner alone.
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || input < 0) {
        *error = "cannot create " + logPath + ": " + std::strerror(errno);
        if (log >= 0) {
            ::close(log);
        }
        if (input >= 0) {
            ::close(input);
        }
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(127);  // the demo ended before the signal was armed
        }
        // A blocked signal stays blocked across exec, and so does an ignored one. With SIGTERM
        // still blocked the child would not react to the first step of Stop.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(input, STDIN_FILENO);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    // Saved before the closes, which may change errno.
    const int forkError = errno;
    ::close(log);
    ::close(input);
    if (child < 0) {
        *error = std::string("cannot start a process: ") + std::strerror(forkError);
        return false;
    }
    // Also from the parent, so that the group exists before anyone signals it.
    ::setpgid(child, child);
    pid = child;
    ended = false;
    status = 0;
    return true;
}

bool ChildProcess::Running() {
    if (ended) {
        return false;
    }
    int waitStatus = 0;
    const pid_t done = ::waitpid(pid, &waitStatus, WNOHANG);
    // A result of 0 means still running. ECHILD means there is no child left to collect, so its
    // real status is unknown and 1 stands for failure.
    if (done == pid || (done < 0 && errno == ECHILD)) {
        ended = true;
        status = done == pid ? StatusOf(waitStatus) : 1;
    }
    return !ended;
}

bool ChildProcess::WaitFor(int milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The child is looked at before the clock, so even a wait of 0 ms notices one that has already
    // ended.
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

// The negative pid signals the whole group, so processes the child started in it are ended too.
// The second wait collects the child after SIGKILL, which it cannot catch.
int ChildProcess::Stop(int graceMilliseconds) {
    if (!Running()) {
        return status;
    }
    ::kill(-pid, SIGTERM);
    if (!WaitFor(graceMilliseconds)) {
        ::kill(-pid, SIGKILL);
        WaitFor(5000);
    }
    return status;
}

bool RunTool(const std::vector<std::string>& argv, int seconds, const std::string& logPath,
             std::string* output) {
    const std::string program = argv.empty() ? "" : FindProgram(argv[0]);
    if (program.empty()) {
        *output = (argv.empty() ? std::string("?") : argv[0]) + " is not installed";
        return false;
    }
    std::vector<std::string> arguments = argv;
    arguments[0] = program;
    ChildProcess tool;
    if (!tool.Start(arguments, {}, logPath, output)) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (tool.Running() && !DemoInterrupted() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollInterval);
    }
    // Asked again after the loop, so a tool that ended right at the limit still counts as
    // finished. It must come before Stop, after which a tool that was cut off would look finished
    // too.
    const bool finished = !tool.Running();
    tool.Stop(500);
    std::ifstream log(logPath);
    std::stringstream text;
    text << log.rdbuf();
    *output = text.str();
    if (!finished) {
        *output =
            argv[0] + (DemoInterrupted() ? std::string(" was interrupted")
                                         : " took more than " + std::to_string(seconds) + " s");
        return false;
    }
    if (tool.ExitStatus() != 0) {
        // The last non-empty line usually names the cause: "reading\nbad file\n" gives "bad file".
        std::string last = *output;
        while (!last.empty() && last.back() == '\n') {
            last.pop_back();
        }
        const size_t lineStart = last.rfind('\n');
        last = lineStart == std::string::npos ? last : last.substr(lineStart + 1);
        *output = argv[0] + " failed (exit status " + std::to_string(tool.ExitStatus()) + ")" +
                  (last.empty() ? "" : ": " + last);
        return false;
    }
    return true;
}
