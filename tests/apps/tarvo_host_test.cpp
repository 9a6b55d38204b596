// tarvo host as a script would drive it: a real process, JSON lines in and out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

using nlohmann::json;

// The base class is built before any body of TarvoProcess runs, so the input pipe has to be
// switched on inside the initialiser, through this function.
ChildOptions WithInput(ChildOptions options = {}) {
    options.pipeInput = true;
    return options;
}

// A running tarvo process with its standard input and output on pipes.
class TarvoProcess : public ChildProcess {
  public:
    explicit TarvoProcess(std::vector<std::string> args, ChildOptions options = {})
        : ChildProcess(kTarvoProgram, std::move(args), WithInput(std::move(options))) {}

    // This hides the base class's ReadLine and shortens its default wait from 30 s to 10 s.
    std::optional<std::string> ReadLine(int timeoutMs = 10000) {
        return ChildProcess::ReadLine(std::chrono::milliseconds(timeoutMs));
    }
    json ReadJson() {
        const std::optional<std::string> line = ReadLine();
        EXPECT_TRUE(line.has_value()) << "no output line";
        // Parsing without exceptions turns a broken line into a discarded value, which matches no
        // expected answer, so the comparison fails instead of the test throwing. No line at all
        // gives null.
        return line ? json::parse(*line, nullptr, false) : json();
    }
    // Sends a request and returns its answer.
    json Ask(const std::string& request) {
        // The very next line is taken as the answer. Where an event may come in between, AskFor is
        // needed.
        EXPECT_TRUE(Send(request)) << request;
        return ReadJson();
    }
    // Sends a request and returns the answer with its id, passing over events before it.
    json AskFor(int id, const std::string& request) {
        EXPECT_TRUE(Send(request)) << request;
        // The null check ends the loop when no line came within 10 s or the output is over. Lines
        // passed over are gone for ReadLine, but WaitForLine and LinesWith still find them.
        for (;;) {
            const json line = ReadJson();
            if (line.is_null() || (line.contains("id") && line["id"] == id)) {
                return line;
            }
        }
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
    EXPECT_NE(host.out.find("--audio-out"), std::string::npos);
    EXPECT_NE(host.out.find("--audio-in"), std::string::npos);
    const Finished none = RunToEnd(kTarvoProgram, {});
    // Any status but 0 will do when tarvo is run without arguments.
    EXPECT_NE(none.status, 0);
}

TEST(TarvoHost, PropertiesReadBackEmptyBeforeAnyWrite) {
    TarvoProcess host({"host"});
    for (const char* name : {"IPAddress", "UserName", "Passwd", "CmdPort", "dataPort"}) {
        // The parentheses around the expected value keep the commas inside its braces from being
        // taken as separators of macro arguments.
        EXPECT_EQ(host.Ask(json{{"id", name}, {"get", name}}.dump()),
                  (json{{"id", name}, {"result", ""}}));
    }
    EXPECT_EQ(host.Ask(R"({"id":4,"set":"IPAddress","value":"10.1.2.3"})"),
              (json{{"id", 4}, {"result", nullptr}}));
    EXPECT_EQ(host.Ask(R"({"id":5,"get":"IPAddress"})"), (json{{"id", 5}, {"result", "10.1.2.3"}}));
    // An id may be any JSON value, here an object with an array in it, and comes back unchanged.
    // The request after it has no id, and its answer has none either.
    EXPECT_EQ(host.Ask(R"({"id":{"any":["json"]},"get":"dataPort"})"),
              (json{{"id", {{"any", {"json"}}}}, {"result", ""}}));
    EXPECT_EQ(host.Ask(R"({"get":"UserName"})"), (json{{"result", ""}}));
}

TEST(TarvoHost, EmptyMethodsAnswerWithTheirFixedResults) {
    // The process number keeps test runs going on at the same time from looking at one another's
    // file.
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
    // The call answers true and yet writes no file.
    EXPECT_FALSE(std::filesystem::exists(avi));
    const json rate = host.Ask(R"({"id":5,"call":"ResetDataRate"})");
    // The JSON library counts 0 and 0.0 as equal, so the comparison alone would also accept an
    // integer; the type is checked on its own.
    EXPECT_TRUE(rate["result"].is_number_float());
    EXPECT_EQ(rate["result"], 0.0);
    EXPECT_EQ(host.Ask(R"({"id":6,"call":"SetSVRVer","args":[-5]})"),
              (json{{"id", 6}, {"result", 0}}));
    // A method can be called by its number in place of its name.
    EXPECT_EQ(host.Ask(R"({"id":7,"dispid":6})"), (json{{"id", 7}, {"result", true}}));
    EXPECT_EQ(host.Ask(R"({"id":8,"call":"GetHQMAudioTime"})"), (json{{"id", 8}, {"result", "0"}}));
    // HQMPlay is called here with no HQMConnect before it, and answers -1.
    EXPECT_EQ(host.Ask(R"({"id":9,"call":"HQMPlay","args":["d","s","e",1,0,6999]})"),
              (json{{"id", 9}, {"result", -1}}));
}

TEST(TarvoHost, AddressMethodsAnswerWithTheirOutValues) {
    TarvoProcess host({"host"});
    const json zero = {{"year", 0}, {"month", 0},  {"dayOfWeek", 0}, {"day", 0},
                       {"hour", 0}, {"minute", 0}, {"second", 0},    {"milliseconds", 0}};
    // Values a method hands back through its parameters are not passed in; they come under "out",
    // with every field of a time at 0 while nothing has been played.
    EXPECT_EQ(host.Ask(R"({"id":1,"call":"GetAudioPlayingTime"})"),
              (json{{"id", 1},
                    {"result", nullptr},
                    {"out", {{"tmStartTime", zero}, {"tmEndTime", zero}}}}));
    EXPECT_EQ(host.Ask(R"({"id":2,"dispid":14})"),
              (json{{"id", 2},
                    {"result", nullptr},
                    {"out", {{"dwSize", 0}, {"lpData", ""}, {"stStart", zero}, {"stEnd", zero}}}}));
    // The number was not handed out by any call before. The answer to the next request shows that
    // the host is still running after it.
    EXPECT_EQ(host.Ask(R"({"id":3,"call":"ReleaseData","args":[123456789]})"),
              (json{{"id", 3}, {"result", nullptr}}));
    // Even the right count of arguments is an error here, because out values take no place in
    // "args".
    EXPECT_TRUE(
        host.Ask(R"({"id":4,"call":"GetAudioPlayingTime","args":[1,2]})").contains("error"));
}

TEST(TarvoHost, NotificationsBecomeEvents) {
    TarvoProcess host({"host"});
    // The answer to a post comes before the event it causes, so Ask reads the one and ReadJson the
    // other.
    EXPECT_EQ(host.Ask(R"({"id":1,"post":121})"), (json{{"id", 1}, {"result", nullptr}}));
    EXPECT_EQ(host.ReadJson(), (json{{"event", "HQMEvent"},
                                     {"dispid", 16},
                                     {"args", {10, 0, 0, ""}},
                                     {"name", "no recordings"}}));
    EXPECT_EQ(host.Ask(R"({"id":2,"post":110})"), (json{{"id", 2}, {"result", nullptr}}));
    EXPECT_EQ(host.ReadJson(), (json{{"event", "TooManyUserLogin"}, {"dispid", 5}, {"args", {0}}}));

    EXPECT_EQ(host.Ask(R"({"id":3,"post":113})"), (json{{"id", 3}, {"result", nullptr}}));
    // One post of 113 gives three lines in a fixed order: the message box, RecDeviceFail and
    // CannotConnectBackToAudioServer.
    const json box = host.ReadJson();
    // This stops the test when the key is missing, since the lookup below on a constant value
    // needs it to be there.
    ASSERT_TRUE(box.contains("messageBox"));
    EXPECT_EQ(
        box["messageBox"]["text"].get<std::string>().rfind("Please download DirectX at:\n", 0), 0u);
    EXPECT_EQ(host.ReadJson(),
              (json{{"event", "RecDeviceFail"}, {"dispid", 9}, {"args", json::array()}}));
    EXPECT_EQ(host.ReadJson(), (json{{"event", "CannotConnectBackToAudioServer"},
                                     {"dispid", 7},
                                     {"args", json::array()}}));

    // Here the dialog line comes ahead of the answer, so Ask returns the dialog and the answer is
    // read after it.
    EXPECT_EQ(host.Ask(R"({"id":4,"call":"AboutBox"})"), (json{{"dialog", "about"}}));
    EXPECT_EQ(host.ReadJson(), (json{{"id", 4}, {"result", nullptr}}));

    // After AudioStop the link's failures are muted: 109 gives nothing, 121 still fires.
    EXPECT_EQ(host.Ask(R"({"id":5,"call":"AudioStop"})"), (json{{"id", 5}, {"result", true}}));
    // Both posts are sent before anything is read, and both answers are expected before the event.
    // A line caused by 109 would shift one of the reads below and fail it.
    ASSERT_TRUE(host.Send(R"({"id":6,"post":109})"));
    ASSERT_TRUE(host.Send(R"({"id":7,"post":121})"));
    EXPECT_EQ(host.ReadJson(), (json{{"id", 6}, {"result", nullptr}}));
    EXPECT_EQ(host.ReadJson(), (json{{"id", 7}, {"result", nullptr}}));
    EXPECT_EQ(host.ReadJson()["args"], (json{10, 0, 0, ""}));
    EXPECT_EQ(host.Ask(R"({"id":8,"quit":true})"), (json{{"id", 8}, {"result", nullptr}}));
    // After the answer to quit nothing more may be written, so the read has to come back empty.
    EXPECT_FALSE(host.ReadLine(2000).has_value());
    EXPECT_EQ(host.Wait(), 0);
}

TEST(TarvoHost, MalformedRequestsGetAClearErrorAndTheHostGoesOn) {
    TarvoProcess host({"host"});
    // Each request is paired with a part of its error text. The range cases lie one step outside:
    // 32768 and -32769 for 16 bits, 2147483648 for 32 bits, 4294967296 for an unsigned message
    // number. 18446744073709551615 fits only an unsigned 64-bit integer and would turn into -1 if
    // it were read as signed.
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
        // An id can be given back only when the request is an object that has one; the text that
        // is not JSON and the bare array are left out.
        if (request[0] == '{' && request.find("\"id\"") != std::string::npos) {
            EXPECT_EQ(answer["id"], 1) << request;
        }
    }
    // The same process still takes a good request after all the refused ones.
    EXPECT_EQ(host.Ask(R"({"id":2,"call":"SetSVRVer","args":[6101]})"),
              (json{{"id", 2}, {"result", 0}}));
}

TEST(TarvoHost, DeeplyNestedLinesAreRefusedAndTheHostGoesOn) {
    TarvoProcess host({"host"});
    // A reader that calls itself for each level could run out of stack at 100000 levels, so such a
    // line has to be refused before that.
    const std::string deepArgs = R"({"id":1,"call":"SetSVRVer","args":)" +
                                 std::string(100000, '[') + std::string(100000, ']') + "}";
    const std::string deepId =
        R"({"id":)" + std::string(60000, '[') + std::string(60000, ']') + R"(,"get":"IPAddress"})";
    // This one has five levels, counting the request itself: the object under "id" and the three
    // inside it, with the innermost holding "d". It is refused, while three levels are accepted
    // below.
    const std::string deepObject = R"({"id":{"a":{"b":{"c":{"d":1}}}},"get":"IPAddress"})";
    for (const std::string& line : {deepArgs, deepId, deepObject}) {
        const json answer = host.Ask(line);
        // The message shows only the first 60 characters, as two of these lines are over 100000
        // characters long.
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
    // The counter is wider than a byte because an unsigned char never exceeds 0xFF and the loop
    // would not end. The value 0 is left out.
    for (unsigned c = 1; c <= 0xFF; ++c) {
        every += static_cast<char>(c);
    }
    std::string wide;  // the same characters as UTF-8
    // Reading the bytes as unsigned char matters where char is signed: 0xE4 would be negative and
    // pass as below 0x80.
    for (unsigned char c : every) {
        if (c < 0x80) {
            wide += static_cast<char>(c);
        } else {
            // Two bytes hold a character from U+0080 to U+00FF. For 0xE4 the upper bits give 0xC0
            // | 3 = 0xC3 and the lower six give 0x80 | 0x24 = 0xA4, the pair used for "ä" below.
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
        // The raw literals keep the backslashes, so the host has to decode the escapes itself.
        // U+0100 is the first character without a byte, and the last text is one character written
        // as a surrogate pair.
        const json answer =
            host.Ask(std::string(R"({"id":5,"set":"Passwd","value":")") + text + R"("})");
        ASSERT_TRUE(answer.contains("error")) << text;
        EXPECT_NE(answer["error"].get<std::string>().find("U+00FF"), std::string::npos);
    }
    // Not even the "a" that came before the refused U+0100 was stored.
    EXPECT_EQ(host.Ask(R"({"id":6,"get":"Passwd"})"), (json{{"id", 6}, {"result", tenA}}));
}

TEST(TarvoHost, EndOfInputEndsTheHostAfterWaitingEvents) {
    TarvoProcess host({"host", "--debug"});
    // Without an id, the answer is a bare result.
    ASSERT_TRUE(host.Send(R"({"post":123})"));
    ASSERT_TRUE(host.Send(R"({"id":1,"call":"HQMDisconnect"})"));
    // The input is closed while the requests may still be unhandled; both must be answered and the
    // event written before the host ends.
    host.CloseInput();
    EXPECT_EQ(host.ReadJson(), (json{{"result", nullptr}}));
    std::vector<json> rest;
    // The loop ends with the output itself. The answer and the event are then searched for in the
    // collected lines, since their order is left open.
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

// A device text of the wrong direction or of no device stops the host before it starts, with
// the accepted texts on standard error.
TEST(TarvoHost, ADeviceOptionThatNamesNoDeviceIsRefusedSayingWhatIsAccepted) {
    struct Case {
        std::vector<std::string> args;
        const char* accepted;
    };
    // "silence" is accepted only as an input and "null" only as an output, so each is given to the
    // other side. "speaker" names nothing, and "tone:0" is a known kind with a value out of range.
    const Case cases[] = {
        {{"host", "--audio-out", "speaker"}, "default, alsa:NAME, null or wav:PATH"},
        {{"host", "--audio-out", "silence"}, "default, alsa:NAME, null or wav:PATH"},
        {{"host", "--audio-in", "null"}, "default, alsa:NAME, silence, tone:HZ or wav:PATH"},
        {{"host", "--audio-in", "tone:0"}, "tone:HZ wants a frequency above 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        const Finished run = RunToEnd(kTarvoProgram, c.args);
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find(c.accepted), std::string::npos) << run.err;
        // A script that reads JSON lines from standard output gets nothing from a refused start;
        // the message goes to standard error.
        EXPECT_EQ(run.out, "");
    }
}

// The 16-bit mono samples of a PCM WAV file (the chunks in any order).
std::vector<int16_t> WavSamples(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::vector<int16_t> samples;
    // The first chunk follows the 12 bytes of "RIFF", the size and "WAVE". Each chunk starts with
    // a 4-byte name and a 4-byte size. A file that is missing or too short gives no samples.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            // The size in the header is cut to the bytes that are really there, as the copy below
            // must not read past them.
            samples.resize(std::min<size_t>(size, bytes.size() - at - 8) / 2);
            std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 2);
        }
        // Chunks are padded to an even length: one of 5 bytes takes 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return samples;
}

double Rms(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (int16_t sample : samples) {
        sum += static_cast<double>(sample) * sample;
    }
    // No samples give 0 rather than a division by zero, so the loudness checks fail plainly on an
    // empty recording.
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The frequency of a loud tone from the median time between its swings from below -1000 to
// above +1000, so that neither codec noise around zero nor a gap between chunks counts.
double ToneHertz(const std::vector<int16_t>& samples) {
    bool low = false;
    size_t previous = 0;
    std::vector<size_t> periods;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] < -1000) {
            low = true;
        } else if (low && samples[i] > 1000) {
            low = false;
            // The first swing has none before it and only sets the starting point, so a period
            // needs two of them.
            if (previous != 0) {
                periods.push_back(i - previous);
            }
            previous = i;
        }
    }
    if (periods.empty()) {
        return 0.0;
    }
    // This puts the middle value in its place without sorting the rest. A gap between chunks makes
    // one long period, which moves the median little or not at all, while it would pull an
    // average.
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    // At 8000 samples a second a 440 Hz tone has 18.2 samples per period, so whole periods are
    // mostly 18 long and the result is 8000 / 18 = 444.4.
    return 8000.0 / static_cast<double>(periods[periods.size() / 2]);
}

// With the environment's devices unset, the options alone choose them: the remote audio is
// heard in the --audio-out file for as long as was asked, and the server hears the
// --audio-in tone.
TEST(TarvoHost, TheDeviceOptionsChooseWhereTheAudioGoesAndComesFrom) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("tarvo-host-devices-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path played = folder / "played.wav";
    const std::filesystem::path heard = folder / "heard.wav";
    ChildOptions serverOptions;
    // The same password is passed to HQMConnect below.
    serverOptions.env = {"TARVO_PASSWORD=1234"};
    ServerChild server({"--talkback-wav", heard.string()}, serverOptions, true);
    // With port 0 there is no server to talk to, so the test stops before it starts the host.
    ASSERT_NE(server.port, 0);
    ChildOptions hostOptions;
    hostOptions.unset = {"TARVO_AUDIO_OUT", "TARVO_AUDIO_IN"};
    TarvoProcess host({"host", "--audio-out", "wav:" + played.string(), "--audio-in", "tone:440"},
                      hostOptions);

    // Three seconds of remote playback, until the end of the data and the engine's stop.
    host.AskFor(1, R"({"id":1,"call":"SetSVRVer","args":[7000]})");
    // AskFor is used from here on because events may come between a request and its answer.
    host.AskFor(2, R"({"id":2,"call":"HQMConnect","args":["127.0.0.1","admin","1234",)" +
                       std::to_string(server.port) + "]}");
    // The two times are three seconds apart. The answer is not waited for here; AskFor passes over
    // it on the way to the next one.
    ASSERT_TRUE(
        host.Send(R"({"id":3,"call":"HQMPlay","args":["20240229","100000","100003",1,0,7000]})"));
    // This looks through all the lines so far, so the event is found whether it comes before or
    // after other output. Disconnecting waits for it, so that the playback is not cut short.
    EXPECT_NE(host.WaitForLine(R"("args":[13,)"), "");
    host.AskFor(4, R"({"id":4,"call":"HQMDisconnect"})");

    // One second of talk-back, from the server's taking it.
    host.AskFor(5, R"({"id":5,"set":"IPAddress","value":"127.0.0.1"})");
    // The property is a text, so the port number goes in quotes.
    host.AskFor(
        6, R"({"id":6,"set":"dataPort","value":")" + std::to_string(server.talkbackPort) + "\"}");
    host.AskFor(7, R"({"id":7,"post":106})");
    // The second is counted from the server's own line, so the time taken to connect does not
    // shorten the talk.
    EXPECT_NE(server.process.WaitForLine("talk-back: TalkbackInfo:"), "");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the length of the talk
    host.AskFor(8, R"({"id":8,"call":"AudioRecStop"})");
    EXPECT_EQ(host.AskFor(9, R"({"id":9,"quit":true})"), (json{{"id", 9}, {"result", nullptr}}));
    EXPECT_EQ(host.Wait(), 0);
    // This is checked after the host has ended, when its output is complete: the tone input must
    // have opened.
    EXPECT_EQ(host.Output().find("RecDeviceFail"), std::string::npos) << host.Output();

    const std::vector<int16_t> playback = WavSamples(played);
    const double playedSeconds = static_cast<double>(playback.size()) / 8000.0;
    // Three seconds are asked for, and 2.5 to 4.5 s, or 20000 to 36000 samples, are accepted.
    EXPECT_GT(playedSeconds, 2.5);
    EXPECT_LT(playedSeconds, 4.5);
    EXPECT_GT(Rms(playback), 300.0);

    ASSERT_TRUE(server.process.Signal(SIGTERM));
    // The file is read only after the server has ended, when it can no longer be writing to it.
    server.process.Wait();
    const std::vector<int16_t> talk = WavSamples(heard);
    EXPECT_GT(talk.size(), 4000u);  // more than half of the second sent
    // A sine has a root mean square of its peak divided by 1.41, so this asks for a peak of about
    // 4240, well above the 1000 that ToneHertz needs.
    EXPECT_GT(Rms(talk), 3000.0);
    // The tolerance allows for whole-sample periods: a median of 18 gives 444.4 and one of 19
    // gives 421.1, both within 20, while 17 gives 470.6 and fails.
    EXPECT_NEAR(ToneHertz(talk), 440.0, 20.0);
    std::filesystem::remove_all(folder);
}

}  // namespace

// Devices that do not open are events a script waits for: HQMEvent 14 for the speaker, once,
// after the login; RecDeviceFail (after the message box) for the microphone.
TEST(TarvoHost, DevicesThatDoNotOpenAreEventLines) {
    ChildOptions serverOptions;
    serverOptions.env = {"TARVO_PASSWORD=1234"};
    ServerChild server({}, serverOptions, true);
    ASSERT_NE(server.port, 0);
    ChildOptions hostOptions;
    // As above, the environment's devices are removed so that the options decide.
    hostOptions.unset = {"TARVO_AUDIO_OUT", "TARVO_AUDIO_IN"};
    TarvoProcess host({"host", "--audio-out", "alsa:tarvo-no-such-device", "--audio-in",
                       "alsa:tarvo-no-such-device"},
                      hostOptions);

    host.AskFor(1, R"({"id":1,"call":"SetSVRVer","args":[7000]})");
    host.AskFor(2, R"({"id":2,"call":"HQMConnect","args":["127.0.0.1","admin","1234",)" +
                       std::to_string(server.port) + "]}");
    // The event may come before or after the answer to HQMConnect. If AskFor has already passed
    // over it, it is still found here.
    const std::string failure = host.WaitForLine(R"("args":[14,)");
    // The test has to stop on an empty text, because parsing it below would throw.
    ASSERT_NE(failure, "");
    EXPECT_EQ(json::parse(failure), (json{{"event", "HQMEvent"},
                                          {"dispid", 16},
                                          {"args", {14, 0, 0, ""}},
                                          {"name", "playback device failure"}}));
    host.AskFor(3, R"({"id":3,"call":"HQMDisconnect"})");

    host.AskFor(4, R"({"id":4,"set":"IPAddress","value":"127.0.0.1"})");
    host.AskFor(
        5, R"({"id":5,"set":"dataPort","value":")" + std::to_string(server.talkbackPort) + "\"}");
    host.AskFor(6, R"({"id":6,"post":106})");
    // The line is compared as text, so the order of the keys and the missing spaces count too.
    EXPECT_NE(host.WaitForLine(R"({"event":"RecDeviceFail","dispid":9,"args":[]})"), "");
    EXPECT_EQ(host.AskFor(7, R"({"id":7,"quit":true})"), (json{{"id", 7}, {"result", nullptr}}));
    EXPECT_EQ(host.Wait(), 0);
    // Counting waits until the host has ended, so a second event or message box written late would
    // be seen as well.
    EXPECT_EQ(host.LinesWith(R"("args":[14,)").size(), 1u) << host.Output();
    EXPECT_EQ(host.LinesWith("messageBox").size(), 1u) << host.Output();
}
