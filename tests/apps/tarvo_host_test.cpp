// tarvo host as a script would drive it: a real process, JSON lines in and out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

using nlohmann::json;

ChildOptions WithInput() {
    ChildOptions options;
    options.pipeInput = true;
    return options;
}

// A running tarvo process with its standard input and output on pipes.
class TarvoProcess : public ChildProcess {
  public:
    explicit TarvoProcess(std::vector<std::string> args)
        : ChildProcess(kTarvoProgram, std::move(args), WithInput()) {}

    std::optional<std::string> ReadLine(int timeoutMs = 10000) {
        return ChildProcess::ReadLine(std::chrono::milliseconds(timeoutMs));
    }
    json ReadJson() {
        const std::optional<std::string> line = ReadLine();
        EXPECT_TRUE(line.has_value()) << "no output line";
        return line ? json::parse(*line, nullptr, false) : json();
    }
    // Sends a request and returns its answer.
    json Ask(const std::string& request) {
        EXPECT_TRUE(Send(request)) << request;
        return ReadJson();
    }
};

TEST(TarvoHost, HelpShowsTheCommandsAndExamples) {
    const Finished top = RunToEnd(kTarvoProgram, {"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("host"), std::string::npos);
    EXPECT_NE(top.out.find("Examples"), std::string::npos);
    const Finished host = RunToEnd(kTarvoProgram, {"host", "--help"});
    EXPECT_EQ(host.status, 0);
    EXPECT_NE(host.out.find("--debug"), std::string::npos);
    EXPECT_NE(host.out.find("\"call\":\"HQMConnect\""), std::string::npos);
    EXPECT_NE(host.out.find("Examples"), std::string::npos);
    const Finished none = RunToEnd(kTarvoProgram, {});
    EXPECT_NE(none.status, 0);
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
    EXPECT_EQ(host.ReadJson(), (json{{"event", "HQMEvent"},
                                     {"dispid", 16},
                                     {"args", {10, 0, 0, ""}},
                                     {"name", "no recordings"}}));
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
    ASSERT_TRUE(host.Send(R"({"id":6,"post":109})"));
    ASSERT_TRUE(host.Send(R"({"id":7,"post":121})"));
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

TEST(TarvoHost, DeeplyNestedLinesAreRefusedAndTheHostGoesOn) {
    TarvoProcess host({"host"});
    const std::string deepArgs = R"({"id":1,"call":"SetSVRVer","args":)" +
                                 std::string(100000, '[') + std::string(100000, ']') + "}";
    const std::string deepId =
        R"({"id":)" + std::string(60000, '[') + std::string(60000, ']') + R"(,"get":"IPAddress"})";
    const std::string deepObject = R"({"id":{"a":{"b":{"c":{"d":1}}}},"get":"IPAddress"})";
    for (const std::string& line : {deepArgs, deepId, deepObject}) {
        const json answer = host.Ask(line);
        ASSERT_TRUE(answer.contains("error")) << line.substr(0, 60);
        EXPECT_NE(answer["error"].get<std::string>().find("nests deeper"), std::string::npos);
    }
    // Brackets inside texts are only text; three levels are a request's own.
    EXPECT_EQ(host.Ask(R"({"id":{"any":["[[[[[[{{{{"]},"set":"IPAddress","value":"[[[[[["})"),
              (json{{"id", {{"any", {"[[[[[[{{{{"}}}}, {"result", nullptr}}));
    EXPECT_EQ(host.Ask(R"({"id":2,"get":"IPAddress"})"), (json{{"id", 2}, {"result", "[[[[[["}}));
}

TEST(TarvoHost, TextsAreOneCharacterPerByte) {
    TarvoProcess host({"host"});
    // Every byte value once: U+0001-U+00FF stand for 0x01-0xFF and come back as they went.
    std::string every;
    for (unsigned c = 1; c <= 0xFF; ++c) {
        every += static_cast<char>(c);
    }
    std::string wide;  // the same characters as UTF-8
    for (unsigned char c : every) {
        if (c < 0x80) {
            wide += static_cast<char>(c);
        } else {
            wide += static_cast<char>(0xC0 | (c >> 6));
            wide += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    EXPECT_EQ(host.Ask(json{{"id", 1}, {"set", "UserName"}, {"value", wide}}.dump()),
              (json{{"id", 1}, {"result", nullptr}}));
    EXPECT_EQ(host.Ask(R"({"id":2,"get":"UserName"})"), (json{{"id", 2}, {"result", wide}}));
    // Ten "ä" are ten bytes, not twenty.
    const std::string tenA = [] {
        std::string text;
        for (int i = 0; i < 10; ++i) {
            text += "\xC3\xA4";
        }
        return text;
    }();
    EXPECT_EQ(host.Ask(json{{"id", 3}, {"set", "Passwd"}, {"value", tenA}}.dump()),
              (json{{"id", 3}, {"result", nullptr}}));
    EXPECT_EQ(host.Ask(R"({"id":4,"get":"Passwd"})"), (json{{"id", 4}, {"result", tenA}}));
    // A character above U+00FF has no byte: an error, and the property keeps its value.
    for (const char* text : {R"(\u20AC)", R"(a\u0100)", R"(\uD83D\uDE00)"}) {
        const json answer =
            host.Ask(std::string(R"({"id":5,"set":"Passwd","value":")") + text + R"("})");
        ASSERT_TRUE(answer.contains("error")) << text;
        EXPECT_NE(answer["error"].get<std::string>().find("U+00FF"), std::string::npos);
    }
    EXPECT_EQ(host.Ask(R"({"id":6,"get":"Passwd"})"), (json{{"id", 6}, {"result", tenA}}));
}

TEST(TarvoHost, EndOfInputEndsTheHostAfterWaitingEvents) {
    TarvoProcess host({"host", "--debug"});
    ASSERT_TRUE(host.Send(R"({"post":123})"));
    ASSERT_TRUE(host.Send(R"({"id":1,"call":"HQMDisconnect"})"));
    host.CloseInput();
    EXPECT_EQ(host.ReadJson(), (json{{"result", nullptr}}));
    std::vector<json> rest;
    while (std::optional<std::string> line = host.ReadLine()) {
        rest.push_back(json::parse(*line));
    }
    EXPECT_NE(std::find(rest.begin(), rest.end(), json{{"id", 1}, {"result", 0}}), rest.end());
    EXPECT_NE(std::find(rest.begin(), rest.end(),
                        json{{"event", "HQMEvent"},
                             {"dispid", 16},
                             {"args", {12, 0, 0, ""}},
                             {"name", "playback started"}}),
              rest.end());
    EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
