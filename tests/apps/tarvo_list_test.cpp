// tarvo list run as a user runs it, against the demo server: the table it prints, and a
// clear message and a non-zero status for every way the list cannot be had.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

// Runs the list command as a child process against a demo server on loopback and compares its exit
// status, standard output and standard error with the exact text expected. RunList puts the
// subcommand in front and passes the password through the environment, so a test varies only the
// options and the password. The server has to be up first, because its address becomes one of the
// arguments. Where a known number of recordings is needed, RecordingFolder writes them before the
// server starts and outlives it.
const std::string kPassword = "Zq7-list-pw";

// TARVO_PASSWORD is `password` when given, absent otherwise.
ChildOptions WithPassword(const std::string* password) {
    ChildOptions options;
    // The variable is named here even when it is set below, so that a value in the shell running
    // the tests cannot stand in for a null password.
    options.unset = {"TARVO_PASSWORD"};
    if (password != nullptr) {
        options.env = {"TARVO_PASSWORD=" + *password};
    }
    return options;
}

// A null password leaves the variable out, while omitting the argument gives the one the demo
// server knows. The arguments are taken by value, so adding the subcommand leaves the caller's
// vector fit for reuse.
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

// Binds to port 0, which makes the kernel pick a free port, and reads the number back with
// getsockname. The socket never listens and is closed before the return, so a connection to the
// address is refused.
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
                                  "10:00:00", "--to", "12:30", "--camera", "3"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The header shows the times in full whatever form was typed: "12:30" comes back as 12:30:00.
    // The recording that starts exactly at --from is part of the list.
    EXPECT_EQ(run.out, "Recordings of camera 3 on 2024-02-29 from 10:00:00 to 12:30:00 UTC at " +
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
    // Without --camera the header names camera 1, and an empty range still counts as success.
    EXPECT_EQ(run.out, "Recordings of camera 1 on 2024-02-29 from 10:05:00 to 10:55:00 UTC at " +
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
    // Each case changes one thing. With a limit of 0 users even the first login is one too many,
    // hence "0 connected", and 6100 lies just below the lowest accepted version, 6101.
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
        // This address stays in use only for the case without a server; otherwise the server's own
        // replaces it.
        std::string address = UnusedLoopbackAddress();
        // Declared outside the if so that the server lives until the list has run and its output
        // is checked.
        std::unique_ptr<DemoServer> server;
        if (test.serverRuns) {
            server = std::make_unique<DemoServer>(test.serverArgs);
            address = server->Address();
        }
        const Finished run = RunList({"--server", address, "--date", "20240229"}, &test.password);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // A server that was reached and one that was not have different openings, and the case's
        // message continues either one straight after the address.
        const std::string expected = test.serverRuns ? "tarvo list: the server at " + address
                                                     : "tarvo list: cannot connect to " + address;
        EXPECT_EQ(run.err, expected + test.message + "\n");
    }
}

// No server is started here: these mistakes have to be found in the options and the environment,
// and they give status 2 instead of the 1 of a failed connection or login.
TEST(TarvoList, WrongOptionsEndWithStatus2AndThePasswordIsNeverShown) {
    struct Case {
        std::vector<std::string> args;
        bool withPassword;
        std::string message;
    };
    // "20240230" has the right form but February 2024 ends on the 29th, "2500" fits none of the
    // three forms, and "10:61" has a minute past 59. The first --from/--to pair is out of order by
    // a single second, 12:00:00 against 11:59:59, in mixed spellings.
    const std::vector<Case> cases = {
        {{"--date", "20240230"},
         true,
         "--date wants a date (UTC) as YYYYMMDD or YYYY-MM-DD, got \"20240230\""},
        {{"--date", "20240229", "--from", "2500"},
         true,
         "--from wants a time of the day (UTC) as HHMMSS, HH:MM:SS or HH:MM, got \"2500\""},
        {{"--date", "20240229", "--to", "10:61"},
         true,
         "--to wants a time of the day (UTC) as HHMMSS, HH:MM:SS or HH:MM, got \"10:61\""},
        {{"--date", "20240229", "--from", "12:00", "--to", "11:59:59"},
         true,
         "--from 12:00:00 lies after --to 11:59:59"},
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
        // Comparing the whole of standard error also rules out a second line or a password in it.
        EXPECT_EQ(run.err, "tarvo list: " + test.message + "\n");
    }
    // RunList sets the password in the environment here too, so the help has it within reach. The
    // text must name the variable without printing its value.
    const Finished help = RunList({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Examples:"), std::string::npos);
    EXPECT_NE(help.out.find("TARVO_PASSWORD"), std::string::npos);
    EXPECT_EQ(help.out.find(kPassword), std::string::npos);
}

// A folder of `count` one-second recordings of 2024-02-29, one a minute from 10:00.
class RecordingFolder {
  public:
    // The process id keeps test programs running at the same time apart. Within one process the
    // path is the same each time, so only one such folder may exist at a time. The index becomes
    // the minute in the file name, so the count must not exceed 60.
    explicit RecordingFolder(int count)
        : path(std::filesystem::temp_directory_path() /
               ("tarvo_list_test_" + std::to_string(getpid()))) {
        // A folder left by an earlier process with the same id would add recordings and spoil the
        // counts.
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        for (int i = 0; i < count; ++i) {
            char name[32];
            // The index fills the minutes and the seconds are fixed: 7 gives 20240229-100700.wav.
            std::snprintf(name, sizeof name, "20240229-10%02d00.wav", i);
            WriteSilence(path / name, 8000);
        }
    }
    ~RecordingFolder() { std::filesystem::remove_all(path); }

    std::filesystem::path path;

  private:
    // A 16-bit mono 8000 Hz PCM WAV file of `samples` zero samples.
    static void WriteSilence(const std::filesystem::path& file, uint32_t samples) {
        std::ofstream out(file, std::ios::binary);
        const uint32_t data = samples * 2;
        const auto put32 = [&out](uint32_t value) {
            out.write(reinterpret_cast<char*>(&value), 4);
        };
        const auto put16 = [&out](uint16_t value) {
            out.write(reinterpret_cast<char*>(&value), 2);
        };
        out.write("RIFF", 4);
        // The RIFF size leaves out its own 8-byte head: 4 bytes for "WAVE", 24 for the format
        // chunk and 8 for the data chunk's head make the 36.
        put32(36 + data);
        out.write("WAVEfmt ", 8);
        // The format chunk in order: its length of 16, PCM, one channel, samples per second, bytes
        // per second (8000 * 2), bytes per sample frame and bits per sample. The last four must
        // change together.
        put32(16);
        put16(1);
        put16(1);
        put32(8000);
        put32(16000);
        put16(2);
        put16(16);
        out.write("data", 4);
        put32(data);
        out.write(std::string(data, '\0').data(), data);
    }
};

// A line that is not JSON, even an empty one, makes the parser throw and so fails the test.
std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> objects;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        objects.push_back(nlohmann::json::parse(line));
    }
    return objects;
}

TEST(TarvoList, JsonGivesOneObjectPerRecording) {
    DemoServer server;
    const Finished run = RunList({"--server", server.Address(), "--date", "20240229", "--from",
                                  "10:00", "--to", "12:30", "--camera", "3", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<nlohmann::json> objects = JsonLines(run.out);
    ASSERT_EQ(objects.size(), 3u) << run.out;
    // The whole object is compared, so an extra or missing key fails as well.
    EXPECT_EQ(objects[0], nlohmann::json::parse(
                              R"({"index":0,"start":"20240229100000","end":"20240229100100"})"));
    EXPECT_EQ(objects[2]["start"], "20240229120000");
    EXPECT_EQ(run.err, "");
}

TEST(TarvoList, AFullReplyIsNamedAndAllPagesThroughTheDay) {
    // Declared before the server so that it is destroyed after it, and the files stay in place
    // while the server runs.
    RecordingFolder folder(24);
    DemoServer server({"--recordings", folder.path.string()});
    const std::vector<std::string> args = {"--server", server.Address(), "--date", "20240229",
                                           "--json"};
    // One reply holds 13 recordings: the list says it is cut short.
    const Finished one = RunList(args);
    ASSERT_EQ(one.status, 0) << one.err;
    // A list cut short still ends with status 0. The notice goes to standard error, which leaves
    // standard output readable as JSON.
    EXPECT_EQ(JsonLines(one.out).size(), 13u);
    EXPECT_EQ(one.err, "13 shown; the server's reply is full: narrow --from/--to, or give --all\n");
    // --all asks again from the last one shown until the day is listed: every recording once,
    // in order.
    std::vector<std::string> all = args;
    all.push_back("--all");
    const Finished paged = RunList(all);
    ASSERT_EQ(paged.status, 0) << paged.err;
    const std::vector<nlohmann::json> objects = JsonLines(paged.out);
    // The first reply brings recordings 0 to 12. Asking again from number 12 brings 12 to 23, so
    // one of the 13 + 12 has to be dropped to reach 24.
    ASSERT_EQ(objects.size(), 24u) << paged.out;
    for (size_t i = 0; i < objects.size(); ++i) {
        char start[32];
        std::snprintf(start, sizeof start, "2024022910%02zu00", i);
        EXPECT_EQ(objects[i]["start"], start);
        // The index runs on across the replies instead of starting again at 0.
        EXPECT_EQ(objects[i]["index"], i);
    }
    EXPECT_EQ(paged.err, "");
}

TEST(TarvoList, QuietLeavesOnlyTheDataAndInterruptEndsWith130) {
    // One recording more than a reply holds is enough to call up the notice that -q has to
    // silence.
    RecordingFolder folder(14);
    DemoServer server({"--recordings", folder.path.string()});
    const Finished quiet =
        RunList({"--server", server.Address(), "--date", "20240229", "--json", "-q"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(JsonLines(quiet.out).size(), 13u);
    EXPECT_EQ(quiet.err, "");
    // A server that accepts but never answers: the list waits until Ctrl-C.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof bound;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    // The timeout of 60 seconds is far longer than the test needs, so that the signal ends the
    // wait and not the timeout.
    ChildProcess list(kTarvoProgram,
                      {"list", "--server", "127.0.0.1:" + std::to_string(ntohs(bound.sin_port)),
                       "--date", "20240229", "--timeout", "60"},
                      WithPassword(&kPassword));
    // Once the control's connection is accepted, the list is waiting for the greeting.
    const int client = accept(fd, nullptr, nullptr);
    ASSERT_GE(client, 0);
    list.Signal(SIGINT);
    // 130 is 128 plus 2, the number of SIGINT. The accepted connection is closed only afterwards,
    // since closing it earlier could end the list as a lost link.
    EXPECT_EQ(list.Wait(), 130) << list.Errors();
    close(client);
    close(fd);
}

}  // namespace
