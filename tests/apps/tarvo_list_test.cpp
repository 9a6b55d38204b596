// tarvo list run as a user runs it, against the demo server: the table it prints, and a
// clear message and a non-zero status for every way the list cannot be had.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

const std::string kPassword = "Zq7-list-pw";

// TARVO_PASSWORD is `password` when given, absent otherwise.
ChildOptions WithPassword(const std::string* password) {
    ChildOptions options;
    options.unset = {"TARVO_PASSWORD"};
    if (password != nullptr) {
        options.env = {"TARVO_PASSWORD=" + *password};
    }
    return options;
}

Finished RunList(std::vector<std::string> args, const std::string* password = &kPassword) {
    args.insert(args.begin(), "list");
    return RunToEnd(kTarvoProgram, std::move(args), WithPassword(password));
}

// The demo server on a free loopback port, ended with SIGTERM.
class DemoServer : public ServerChild {
  public:
    explicit DemoServer(std::vector<std::string> args = {})
        : ServerChild(std::move(args), WithPassword(&kPassword)) {}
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
    const Finished run = RunList({"--server", server.Address(), "--date", "20240229", "--from",
                                  "10:00:00", "--to", "123000", "--camera", "3"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Recordings of camera 3 on 2024-02-29 from 10:00:00 to 12:30:00 at " +
                           server.Address() +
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
    const Finished run = RunList({"--server", server.Address(), "--password", kPassword, "--date",
                                  "2024-02-29", "--from", "100500", "--to", "105500"},
                                 nullptr);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Recordings of camera 1 on 2024-02-29 from 10:05:00 to 10:55:00 at " +
                           server.Address() + ": no recordings\n");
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
         {"--server-version", "6100"},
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
            address = server->Address();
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
