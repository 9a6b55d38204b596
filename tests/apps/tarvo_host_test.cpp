// tarvo host as a script would drive it: a real process, JSON lines in and out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

const std::string kTarvo = TARVO_APPS_DIR "/tarvo/tarvo";

// A running tarvo process with its standard input and output on pipes.
class TarvoProcess {
  public:
    explicit TarvoProcess(std::vector<std::string> args) {
        int input[2];
        int output[2];
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kTarvo.c_str()));
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execv(kTarvo.c_str(), argv.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        toChild = input[1];
        fromChild = output[0];
    }
    ~TarvoProcess() {
        CloseInput();
        if (pid > 0) {
            Wait();
        }
        close(fromChild);
    }

    void Send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(write(toChild, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseInput() {
        if (toChild >= 0) {
            close(toChild);
            toChild = -1;
        }
    }

    // The next line of output, or nullopt when none comes within the time limit or the
    // output ended.
    std::optional<std::string> ReadLine(int timeoutMs = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t newline = buffered.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffered.substr(0, newline);
                buffered.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd descriptor{.fd = fromChild, .events = POLLIN, .revents = 0};
            if (left.count() <= 0 || poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t got = read(fromChild, chunk, sizeof chunk);
            if (got <= 0) {
                return std::nullopt;
            }
            buffered.append(chunk, static_cast<size_t>(got));
        }
    }
    json ReadJson() {
        const std::optional<std::string> line = ReadLine();
        EXPECT_TRUE(line.has_value()) << "no output line";
        return line ? json::parse(*line, nullptr, false) : json();
    }
    // Sends a request and returns its answer.
    json Ask(const std::string& request) {
        Send(request);
        return ReadJson();
    }

    // The exit status (or -1 when it did not exit normally).
    int Wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
    std::string buffered;
};

// All output of a run of `tarvo args...` until it exits, and its exit status.
std::pair<std::string, int> RunToEnd(std::vector<std::string> args) {
    TarvoProcess process(std::move(args));
    process.CloseInput();
    std::string all;
    while (std::optional<std::string> line = process.ReadLine()) {
        all += *line + "\n";
    }
    return {all, process.Wait()};
}

TEST(TarvoHost, HelpShowsTheCommandsAndExamples) {
    const auto [top, topStatus] = RunToEnd({"--help"});
    EXPECT_EQ(topStatus, 0);
    EXPECT_NE(top.find("host"), std::string::npos);
    EXPECT_NE(top.find("Examples"), std::string::npos);
    const auto [host, hostStatus] = RunToEnd({"host", "--help"});
    EXPECT_EQ(hostStatus, 0);
    EXPECT_NE(host.find("--debug"), std::string::npos);
    EXPECT_NE(host.find("\"call\":\"HQMConnect\""), std::string::npos);
    EXPECT_NE(host.find("Examples"), std::string::npos);
    const auto [none, noneStatus] = RunToEnd({});
    EXPECT_NE(noneStatus, 0);
}

TEST(TarvoHost, PropertiesReadBackEmptyBeforeAnyWrite) {
    TarvoProcess host({"host"});
    for (const char* name : {"IPAddress", "UserName", "Passwd", "CmdPort", "dataPort"}) {
        EXPECT_EQ(host.Ask(json{{"id", name}, {"get", name}}.dump()),
                  (json{{"id", name}, {"result", ""}}));
    }
    EXPECT_EQ(host.Ask(R"({"id":4,"set":"IPAddress","value":"10.1.2.3"})"),
              (json{{"id", 4}, {"result", nullptr}}));
    EXPECT_EQ(host.Ask(R"({"id":5,"get":"IPAddress"})"), (json{{"id", 5}, {"result", "10.1.2.3"}}));
    EXPECT_EQ(host.Ask(R"({"id":{"any":["json"]},"get":"dataPort"})"),
              (json{{"id", {{"any", {"json"}}}}, {"result", ""}}));
    EXPECT_EQ(host.Ask(R"({"get":"UserName"})"), (json{{"result", ""}}));
}

TEST(TarvoHost, EmptyMethodsAnswerWithTheirFixedResults) {
    const std::filesystem::path avi = std::filesystem::temp_directory_path() /
                                      ("tarvo-host-" + std::to_string(getpid()) + "-merge.avi");
    TarvoProcess host({"host"});
    EXPECT_EQ(host.Ask(R"({"id":1,"call":"AudioPlay","args":["a","b","c","d","e","f"]})"),
              (json{{"id", 1}, {"result", false}}));
    EXPECT_EQ(host.Ask(R"({"id":2,"call":"ConnectToAudioServer","args":["a","b","c","d","e"]})"),
              (json{{"id", 2}, {"result", false}}));
    EXPECT_EQ(host.Ask(R"({"id":3,"call":"SetQHMAudio","args":[1,2,"x","y"]})"),
              (json{{"id", 3}, {"result", 0}}));
    EXPECT_EQ(
        host.Ask(json{{"id", 4}, {"call", "MergeAudioVideoToAVIFile"}, {"args", {avi}}}.dump()),
        (json{{"id", 4}, {"result", true}}));
    EXPECT_FALSE(std::filesystem::exists(avi));
    const json rate = host.Ask(R"({"id":5,"call":"ResetDataRate"})");
    EXPECT_TRUE(rate["result"].is_number_float());
    EXPECT_EQ(rate["result"], 0.0);
    EXPECT_EQ(host.Ask(R"({"id":6,"call":"SetSVRVer","args":[-5]})"),
              (json{{"id", 6}, {"result", 0}}));
    EXPECT_EQ(host.Ask(R"({"id":7,"dispid":6})"), (json{{"id", 7}, {"result", true}}));
    EXPECT_EQ(host.Ask(R"({"id":8,"call":"GetHQMAudioTime"})"), (json{{"id", 8}, {"result", "0"}}));
    EXPECT_EQ(host.Ask(R"({"id":9,"call":"HQMPlay","args":["d","s","e",1,0,6999]})"),
              (json{{"id", 9}, {"result", -1}}));
}

TEST(TarvoHost, AddressMethodsAnswerWithTheirOutValues) {
    TarvoProcess host({"host"});
    const json zero = {{"year", 0}, {"month", 0},  {"dayOfWeek", 0}, {"day", 0},
                       {"hour", 0}, {"minute", 0}, {"second", 0},    {"milliseconds", 0}};
    EXPECT_EQ(host.Ask(R"({"id":1,"call":"GetAudioPlayingTime"})"),
              (json{{"id", 1},
                    {"result", nullptr},
                    {"out", {{"tmStartTime", zero}, {"tmEndTime", zero}}}}));
    EXPECT_EQ(host.Ask(R"({"id":2,"dispid":14})"),
              (json{{"id", 2},
                    {"result", nullptr},
                    {"out", {{"dwSize", 0}, {"lpData", ""}, {"stStart", zero}, {"stEnd", zero}}}}));
    EXPECT_EQ(host.Ask(R"({"id":3,"call":"ReleaseData","args":[123456789]})"),
              (json{{"id", 3}, {"result", nullptr}}));
    EXPECT_TRUE(
        host.Ask(R"({"id":4,"call":"GetAudioPlayingTime","args":[1,2]})").contains("error"));
}

TEST(TarvoHost, NotificationsBecomeEvents) {
    TarvoProcess host({"host"});
    EXPECT_EQ(host.Ask(R"({"id":1,"post":121})"), (json{{"id", 1}, {"result", nullptr}}));
    EXPECT_EQ(host.ReadJson(),
              (json{{"event", "HQMEvent"}, {"dispid", 16}, {"args", {10, 0, 0, ""}}}));
    EXPECT_EQ(host.Ask(R"({"id":2,"post":110})"), (json{{"id", 2}, {"result", nullptr}}));
    EXPECT_EQ(host.ReadJson(), (json{{"event", "TooManyUserLogin"}, {"dispid", 5}, {"args", {0}}}));

    EXPECT_EQ(host.Ask(R"({"id":3,"post":113})"), (json{{"id", 3}, {"result", nullptr}}));
    const json box = host.ReadJson();
    ASSERT_TRUE(box.contains("messageBox"));
    EXPECT_EQ(
        box["messageBox"]["text"].get<std::string>().rfind("Please download DirectX at:\n", 0), 0u);
    EXPECT_EQ(host.ReadJson(),
              (json{{"event", "RecDeviceFail"}, {"dispid", 9}, {"args", json::array()}}));
    EXPECT_EQ(host.ReadJson(), (json{{"event", "CannotConnectBackToAudioServer"},
                                     {"dispid", 7},
                                     {"args", json::array()}}));

    EXPECT_EQ(host.Ask(R"({"id":4,"call":"AboutBox"})"), (json{{"dialog", "about"}}));
    EXPECT_EQ(host.ReadJson(), (json{{"id", 4}, {"result", nullptr}}));

    // After AudioStop the link's failures are muted: 109 gives nothing, 121 still fires.
    EXPECT_EQ(host.Ask(R"({"id":5,"call":"AudioStop"})"), (json{{"id", 5}, {"result", true}}));
    host.Send(R"({"id":6,"post":109})");
    host.Send(R"({"id":7,"post":121})");
    EXPECT_EQ(host.ReadJson(), (json{{"id", 6}, {"result", nullptr}}));
    EXPECT_EQ(host.ReadJson(), (json{{"id", 7}, {"result", nullptr}}));
    EXPECT_EQ(host.ReadJson()["args"], (json{10, 0, 0, ""}));
    EXPECT_EQ(host.Ask(R"({"id":8,"quit":true})"), (json{{"id", 8}, {"result", nullptr}}));
    EXPECT_FALSE(host.ReadLine(2000).has_value());
    EXPECT_EQ(host.Wait(), 0);
}

TEST(TarvoHost, MalformedRequestsGetAClearErrorAndTheHostGoesOn) {
    TarvoProcess host({"host"});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"this is not json", "not valid JSON"},
        {R"([1,2,3])", "JSON object"},
        {R"({"id":1})", "needs one of"},
        {R"({"id":1,"call":"AudioStop","get":"IPAddress"})", "exactly one"},
        {R"({"id":1,"call":"NoSuchMethod"})", "unknown name \"NoSuchMethod\""},
        {R"({"id":1,"call":7})", "member name"},
        {R"({"id":1,"dispid":99})", "DISPID 99"},
        {R"({"id":1,"dispid":"6"})", "32-bit integer"},
        {R"({"id":1,"call":"HQMConnect","args":["127.0.0.1","admin","1234"]})",
         "takes 4 arguments"},
        {R"({"id":1,"call":"HQMConnect","args":["127.0.0.1","admin","1234","5000"]})",
         "argument 4 (dataPort)"},
        {R"({"id":1,"call":"SetAudioSave","args":[1]})", "BOOL"},
        {R"({"id":1,"call":"SetAudioCompressType","args":[32768]})", "out of range"},
        {R"({"id":1,"call":"SetAudioCompressType","args":[-32769]})", "out of range"},
        {R"({"id":1,"call":"SetSVRVer","args":[2147483648]})", "out of range"},
        {R"({"id":1,"call":"SetSVRVer","args":[18446744073709551615]})", "out of range"},
        {R"({"id":1,"call":"SetSVRVer","args":[1.5]})", "integer"},
        {R"({"id":1,"call":"SetSVRVer","args":7})", "args must be"},
        {R"({"id":1,"call":"IPAddress"})", "is a property"},
        {R"({"id":1,"get":"AudioStop"})", "is a method"},
        {R"({"id":1,"set":"IPAddress"})", "needs a value"},
        {R"({"id":1,"set":"IPAddress","value":5})", "text"},
        {R"({"id":1,"get":"IPAddress","extra":true})", "unexpected key \"extra\""},
        {R"({"id":1,"post":-1})", "message number"},
        {R"({"id":1,"post":4294967296})", "message number"},
        {R"({"id":1,"quit":false})", "quit must be true"},
    };
    for (const auto& [request, expected] : cases) {
        const json answer = host.Ask(request);
        ASSERT_TRUE(answer.contains("error")) << request;
        EXPECT_NE(answer["error"].get<std::string>().find(expected), std::string::npos)
            << request << " -> " << answer.dump();
        EXPECT_FALSE(answer.contains("result")) << request;
        if (request[0] == '{' && request.find("\"id\"") != std::string::npos) {
            EXPECT_EQ(answer["id"], 1) << request;
        }
    }
    EXPECT_EQ(host.Ask(R"({"id":2,"call":"SetSVRVer","args":[6101]})"),
              (json{{"id", 2}, {"result", 0}}));
}

TEST(TarvoHost, EndOfInputEndsTheHostAfterWaitingEvents) {
    TarvoProcess host({"host", "--debug"});
    host.Send(R"({"post":123})");
    host.Send(R"({"id":1,"call":"HQMDisconnect"})");
    host.CloseInput();
    EXPECT_EQ(host.ReadJson(), (json{{"result", nullptr}}));
    std::vector<json> rest;
    while (std::optional<std::string> line = host.ReadLine()) {
        rest.push_back(json::parse(*line));
    }
    EXPECT_NE(std::find(rest.begin(), rest.end(), json{{"id", 1}, {"result", 0}}), rest.end());
    EXPECT_NE(std::find(rest.begin(), rest.end(),
                        json{{"event", "HQMEvent"}, {"dispid", 16}, {"args", {12, 0, 0, ""}}}),
              rest.end());
    EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
