/*
 * Starts a program with its output on pipes and lets a test wait for what it writes. The
 * constructor spawns it and gives each output pipe a reader thread, which cuts the bytes into
 * lines under the lock and wakes the waiting calls; these look at the collected text again on each
 * wake-up and give up at the end of output or at their timeout. The program's end is seen apart
 * from its output's end, so Wait reaps it first and then waits for the readers. The helpers below
 * build on this to run a program to its end or to start a server and read its ports.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>

extern char** environ;

const std::string kTarvoProgram = TARVO_APPS_DIR "/tarvo/tarvo";
const std::string kServerProgram = TARVO_APPS_DIR "/tarvo-server/tarvo-server";

namespace {

// The test's environment without the names of `options`, then its entries.
std::vector<std::string> Environment(const ChildOptions& options) {
    // A name given in both lists is dropped from the inherited entries here and then set again
    // from env below, so env wins.
    std::vector<std::string> names = options.unset;
    for (const std::string& entry : options.env) {
        names.push_back(entry.substr(0, entry.find('=')));
    }
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry = *variable;
        // The name ends at the first '=', so A=B=C has the name A; an entry without '=' is taken
        // whole as a name.
        const std::string name = entry.substr(0, entry.find('='));
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            environment.push_back(entry);
        }
    }
    // The inherited entry of the same name is already gone. With two entries of one name, a lookup
    // in the program could find the old value first.
    environment.insert(environment.end(), options.env.begin(), options.env.end());
    return environment;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged until
// posix_spawn has returned. The closing null ends the list, as argv and envp require.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

void Close(int* fd) {
    // Setting the descriptor to -1 after closing makes a second call harmless; otherwise it could
    // close a descriptor that has been given out again since.
    if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
    }
}

// The number after the last ':' of `line`, 0 when there is none.
uint16_t PortAtEnd(const std::string& line) {
    const size_t colon = line.rfind(':');
    uint16_t port = 0;
    if (colon != std::string::npos) {
        std::from_chars(line.data() + colon + 1, line.data() + line.size(), port);
    }
    return port;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args,
                           ChildOptions options) {
    // Close-on-exec keeps the pipes of programs that other threads start out of this one.
    int input[2] = {-1, -1};
    // The -1 marks an end that was not opened, for the cleanup and for the test on errors[0]
    // below.
    int output[2] = {-1, -1};
    int errors[2] = {-1, -1};
    if (pipe2(stopReaders, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
        (!options.mergeErrors && pipe2(errors, O_CLOEXEC) != 0) ||
        (options.pipeInput && pipe2(input, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "cannot make the pipes for " << program;
        // The ends of stopReaders are left out because the destructor closes them.
        for (int* fd : {&output[0], &output[1], &errors[0], &errors[1], &input[0], &input[1]}) {
            Close(fd);
        }
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeInput) {
        // A descriptor made by dup2 does not inherit close-on-exec, so the program keeps its three
        // standard streams while the pipes' own descriptors vanish at its start.
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // When merged, both streams write into one pipe, so their texts arrive in the order in which
    // they were written.
    posix_spawn_file_actions_adddup2(&actions, options.mergeErrors ? output[1] : errors[1],
                                     STDERR_FILENO);
    args.insert(args.begin(), program);
    std::vector<char*> argv = Pointers(args);
    std::vector<std::string> environment = Environment(options);
    std::vector<char*> envp = Pointers(environment);
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The program's ends must be closed here. While this process held a write end of an output
    // pipe, its reader would not see the end of the output.
    Close(&input[0]);
    Close(&output[1]);
    Close(&errors[1]);
    // This stays -1 without pipeInput, and Send then returns false.
    toChild = input[1];
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        pid = -1;
        Close(&toChild);
        Close(&output[0]);
        Close(&errors[0]);
        return;
    }
    // The reader thread takes over the descriptor and closes it when it finishes.
    readers.emplace_back([this, fd = output[0]] { Read(fd, &out); });
    if (errors[0] >= 0) {
        readers.emplace_back([this, fd = errors[0]] { Read(fd, &err); });
    } else {
        // No reader will set this for a merged error stream, and Wait needs both streams to have
        // ended.
        err.ended = true;
    }
}

ChildProcess::~ChildProcess() {
    CloseInput();
    if (pid > 0) {
        Signal(SIGTERM);
        if (Wait(std::chrono::seconds(10)) == kNotEnded && pid > 0) {
            // SIGKILL cannot be caught or ignored, so the waitpid without a time limit comes to an
            // end.
            Signal(SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    // A program it started may still hold the pipes: the readers end without their end.
    if (stopReaders[1] >= 0) {
        const char stop = 0;
        // One byte is enough for both readers: they only poll this pipe and leave the byte in it,
        // so it stays readable for each.
        [[maybe_unused]] const ssize_t written = ::write(stopReaders[1], &stop, 1);
    }
    for (std::thread& reader : readers) {
        // The readers use the streams, the lock and stopReaders, so they must be finished before
        // any of these goes away.
        reader.join();
    }
    Close(&stopReaders[0]);
    Close(&stopReaders[1]);
}

bool ChildProcess::Send(const std::string& line) {
    const std::string text = line + "\n";
    return toChild >= 0 &&
           ::write(toChild, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::CloseInput() {
    Close(&toChild);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, timeout,
                     [&] { return out.nextToRead < out.lines.size() || out.ended; });
    // Unread lines come before the end of output: a program that has ended still hands out its
    // remaining lines one call at a time.
    if (out.nextToRead < out.lines.size()) {
        return out.lines[out.nextToRead++];
    }
    return std::nullopt;
}

std::string ChildProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock);
    std::string found;
    changed.wait_for(guard, timeout, [&] {
        // The search starts at the first line each time and leaves ReadLine's place alone, so a
        // line that came earlier or was already read is found at once.
        for (const std::string& line : out.lines) {
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        }
        return out.ended;
    });
    return found;
}

bool ChildProcess::WaitForLines(const std::string& text, size_t count,
                                std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock);
    const auto enough = [&] {
        return static_cast<size_t>(
                   std::count_if(out.lines.begin(), out.lines.end(), [&](const std::string& line) {
                       return line.find(text) != std::string::npos;
                   })) >= count;
    };
    // The wait also succeeds when the output ended, so the count is checked once more to tell the
    // two apart.
    return changed.wait_for(guard, timeout, [&] { return enough() || out.ended; }) && enough();
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, timeout, [&] {
        return out.text.find(text) != std::string::npos || out.ended;
    }) && out.text.find(text) != std::string::npos;
}

std::vector<std::string> ChildProcess::Lines() {
    const std::lock_guard guard(lock);
    return out.lines;
}

std::vector<std::string> ChildProcess::LinesWith(const std::string& text) {
    const std::lock_guard guard(lock);
    std::vector<std::string> found;
    for (const std::string& line : out.lines) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

std::string ChildProcess::Output() {
    const std::lock_guard guard(lock);
    return out.text;
}

std::string ChildProcess::Errors() {
    const std::lock_guard guard(lock);
    return err.text;
}

bool ChildProcess::Signal(int number) {
    // After reaping, pid is -1, and kill with -1 would signal every process this user may signal.
    return pid > 0 && ::kill(pid, number) == 0;
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
    // One deadline covers both the program's end and the end of its output.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid > 0) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // The number may be given to another process once this one is reaped, so it is
            // forgotten at once. Later calls skip the loop and return the stored status.
            pid = -1;
            // A program ended by SIGTERM (15) gives 143, as a shell would report it.
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return kNotEnded;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The last bytes may still be in the pipes; a program it started may hold them open.
    std::unique_lock guard(lock);
    // The result is not looked at: if the pipes are still held open at the deadline, the status is
    // returned all the same.
    changed.wait_until(guard, deadline, [&] { return out.ended && err.ended; });
    return exitStatus;
}

void ChildProcess::Read(int fd, Stream* stream) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopReaders[0], POLLIN, 0}};
    char buffer[4096];
    ssize_t got = 0;
    // The stop pipe is checked before reading, so a reader told to stop does not begin a read that
    // could block.
    while (::poll(fds, 2, -1) > 0 && fds[1].revents == 0 &&
           (got = ::read(fd, buffer, sizeof buffer)) > 0) {
        const std::lock_guard guard(lock);
        stream->text.append(buffer, static_cast<size_t>(got));
        size_t newline = 0;
        // A line may come in pieces: after "ab\ncd" the lines hold "ab" and pendingFrom is 3; a
        // following "e\n" completes "cde" and moves it to 7.
        while ((newline = stream->text.find('\n', stream->pendingFrom)) != std::string::npos) {
            stream->lines.push_back(
                stream->text.substr(stream->pendingFrom, newline - stream->pendingFrom));
            stream->pendingFrom = newline + 1;
        }
        changed.notify_all();
    }
    ::close(fd);
    const std::lock_guard guard(lock);
    // A last line without a newline is added here. Output that ended in a newline has nothing
    // pending and gets no empty line.
    if (stream->pendingFrom < stream->text.size()) {
        stream->lines.push_back(stream->text.substr(stream->pendingFrom));
        stream->pendingFrom = stream->text.size();
    }
    stream->ended = true;
    changed.notify_all();
}

Finished RunToEnd(const std::string& program, std::vector<std::string> args, ChildOptions options) {
    options.pipeInput = false;
    ChildProcess child(program, std::move(args), std::move(options));
    Finished finished;
    // Waiting comes first so that the output is whole when it is copied. A program still running
    // after Wait's 60 s leaves kNotEnded, and the child's destructor ends it.
    finished.status = child.Wait();
    finished.out = child.Output();
    finished.err = child.Errors();
    return finished;
}

uint16_t HQMPort(ChildProcess& server) {
    const std::string line = server.WaitForLine("HQM listening on 127.0.0.1:");
    const std::vector<std::string> lines = server.Lines();
    // The empty check must come first: a found line proves that `lines` has a front. The last test
    // refuses a first line with other text ahead of the phrase.
    if (line.empty() || lines.front() != line || line.rfind("HQM listening on ", 0) != 0) {
        ADD_FAILURE() << "tarvo-server's first line does not name its port:\n" << server.Output();
        return 0;
    }
    return PortAtEnd(line);
}

uint16_t TalkbackPort(ChildProcess& server) {
    return PortAtEnd(server.WaitForLine("talk-back listening on 127.0.0.1:"));
}

namespace {

std::vector<std::string> ServerArgs(std::vector<std::string> args, bool talkback) {
    if (talkback) {
        // Port 0 lets the system pick a free port, so servers of tests running side by side do not
        // collide. The later insertion goes in front, giving --listen, --talkback, then the
        // caller's arguments.
        args.insert(args.begin(), {"--talkback", "127.0.0.1:0"});
    }
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    return args;
}

}  // namespace

// Members are initialised in the order of their declaration, so `process` must be declared before
// the ports, whose initialisers read its output.
ServerChild::ServerChild(std::vector<std::string> args, ChildOptions options, bool talkback)
    : process(kServerProgram, ServerArgs(std::move(args), talkback), std::move(options)),
      port(HQMPort(process)),
      talkbackPort(talkback ? TalkbackPort(process) : 0) {}
