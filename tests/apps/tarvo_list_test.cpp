// tarvo list run as a user runs it, against the demo server: the table it prints, and a
// clear message and a non-zero status for every way the list cannot be had.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string kServer = TARVO_APPS_DIR "/tarvo-server/tarvo-server";
const std::string kTarvo = TARVO_APPS_DIR "/tarvo/tarvo";
const std::string kPassword = "Zq7-list-pw";

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// Starts `program` with `args`; TARVO_PASSWORD is `password` when given, absent otherwise.
// Returns its pid with its standard output and error on the two descriptors.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string* password, int* out, int* err) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, "TARVO_PASSWORD=", 15) != 0) {
            environment.emplace_back(*variable);
        }
    }
    if (password != nullptr) {
        environment.push_back("TARVO_PASSWORD=" + *password);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    *out = outPipe[0];
    *err = errPipe[0];
    return pid;
}

// Reads both descriptors to their end, then waits for the process.
Finished Collect(pid_t pid, int out, int err) {
    Finished finished;
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* texts[2] = {&finished.out, &finished.err};
    int open = 2;
    while (open > 0 && poll(fds, 2, 30000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                texts[i]->append(buffer, static_cast<size_t>(got));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return finished;
}

Finished RunList(std::vector<std::string> args, const std::string* password = &kPassword) {
    args.insert(args.begin(), "list");
    int out = -1;
    int err = -1;
    const pid_t pid = Spawn(kTarvo, args, password, &out, &err);
    EXPECT_GT(pid, 0);
    return Collect(pid, out, err);
}

// The demo server on a free loopback port, ended with SIGTERM.
class DemoServer {
  public:
    explicit DemoServer(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
        pid = Spawn(kServer, args, &kPassword, &out, &err);
        // The first line names the port: "HQM listening on 127.0.0.1:PORT".
        std::string line;
        char c = 0;
        while (read(out, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        const std::string prefix = "HQM listening on 127.0.0.1:";
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        if (line.rfind(prefix, 0) == 0) {
            address = "127.0.0.1:" + line.substr(prefix.size());
        }
    }
    ~DemoServer() {
        kill(pid, SIGTERM);
        Collect(pid, out, err);
    }

    std::string address;

  private:
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

std::string UnusedLoopbackAddress() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof bound;
    bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
}

TEST(TarvoList, PrintsTheRecordingsOfTheRange) {
    DemoServer server;
    const Finished run = RunList({"--server", server.address, "--date", "20240229", "--from",
                                  "10:00:00", "--to", "123000", "--camera", "3"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Recordings of camera 3 on 2024-02-29 from 10:00:00 to 12:30:00 at " +
                           server.address +
                           ": 3 recordings\n\n"
                           "    #  start                end\n"
                           "    0  2024-02-29 10:00:00  2024-02-29 10:01:00\n"
                           "    1  2024-02-29 11:00:00  2024-02-29 11:01:00\n"
                           "    2  2024-02-29 12:00:00  2024-02-29 12:01:00\n");
    EXPECT_EQ(run.err, "");
}

TEST(TarvoList, SaysSoWhenTheRangeHoldsNoRecording) {
    DemoServer server;
    // The password on the command line serves as well as in the environment.
    const Finished run = RunList({"--server", server.address, "--password", kPassword, "--date",
                                  "2024-02-29", "--from", "100500", "--to", "105500"},
                                 nullptr);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Recordings of camera 1 on 2024-02-29 from 10:05:00 to 10:55:00 at " +
                           server.address + ": no recordings\n");
}

TEST(TarvoList, EveryFailureEndsWithAMessageAndStatus1) {
    struct Case {
        const char* name;
        std::vector<std::string> serverArgs;
        bool serverRuns;
        std::string password;
        std::string message;  // after "tarvo list: " and the server's address
    };
    const std::vector<Case> cases = {
        {"wrong password",
         {},
         true,
         "not-the-one",
         " closed the link after the login: wrong user name or password"},
        {"too many users",
         {"--users", "0"},
         true,
         kPassword,
         " refused the login: too many users (0 connected)"},
        {"old server",
         {"--version", "6100"},
         true,
         kPassword,
         " is too old: it speaks version 6100, this client needs 6101 or newer"},
        {"no server", {}, false, kPassword, ": Connection refused"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::string address = UnusedLoopbackAddress();
        std::unique_ptr<DemoServer> server;
        if (test.serverRuns) {
            server = std::make_unique<DemoServer>(test.serverArgs);
            address = server->address;
        }
        const Finished run = RunList({"--server", address, "--date", "20240229"}, &test.password);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        const std::string expected = test.serverRuns ? "tarvo list: the server at " + address
                                                     : "tarvo list: cannot connect to " + address;
        EXPECT_EQ(run.err, expected + test.message + "\n");
    }
}

TEST(TarvoList, WrongOptionsEndWithStatus2AndThePasswordIsNeverShown) {
    struct Case {
        std::vector<std::string> args;
        bool withPassword;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--date", "20240230"}, true, "--date wants a date as YYYYMMDD, got \"20240230\""},
        {{"--date", "20240229", "--from", "2500"},
         true,
         "--from and --to want times as HHMMSS, got \"2500\" and \"235959\""},
        {{"--date", "20240229", "--from", "120000", "--to", "110000"},
         true,
         "--from 12:00:00 lies after --to 11:00:00"},
        {{"--date", "20240229", "--server", "127.0.0.1"},
         true,
         "--server wants ADDR:PORT with a port of 1 to 65535, got \"127.0.0.1\""},
        {{"--date", "20240229"}, false, "no password: give --password or set TARVO_PASSWORD"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.message);
        const Finished run = RunList(test.args, test.withPassword ? &kPassword : nullptr);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "tarvo list: " + test.message + "\n");
    }
    const Finished help = RunList({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Examples:"), std::string::npos);
    EXPECT_NE(help.out.find("TARVO_PASSWORD"), std::string::npos);
    EXPECT_EQ(help.out.find(kPassword), std::string::npos);
}

}  // namespace
