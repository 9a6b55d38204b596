// tarvo web as a page reaches it: a WebSocket client upgrades as tarvo.js does, against
// the real bridge process, and through it against tarvo-server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/web/bridge_client.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The password the test server gets through its environment and the controls pass to HQMConnect.
// Two tests also search for it, one in the messages and the bridge's output, so it must be a text
// that would not turn up there by chance.
constexpr const char* kPassword = "s3cret-word";

// GET `target` from the bridge with the Host header `host`; the status and body.
std::pair<int, std::string> HttpGet(const BridgeChild& bridge, const std::string& target,
                                    std::string host = "") {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    // Connects by the numeric address whatever `host` says, so the Host header can name any
    // machine while the request still reaches this bridge. The connect, write and read calls throw
    // on a network error, which fails the test that called.
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), bridge.port});
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host,
                host.empty() ? "127.0.0.1:" + std::to_string(bridge.port) : host);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return {response.result_int(), response.body()};
}

// The process id in the name keeps test runs going on at the same time from sharing a file:
// process 4711 asking for "played.wav" gets "tarvo-web-4711-played.wav".
fs::path TempPath(const std::string& name) {
    return fs::temp_directory_path() / ("tarvo-web-" + std::to_string(getpid()) + "-" + name);
}

// A test's bridge and the server it plays from.
ChildOptions ServerOptions() {
    ChildOptions options;
    options.env = {std::string("TARVO_PASSWORD=") + kPassword};
    options.mergeErrors = true;
    return options;
}

json Request(const std::string& text) {
    return json::parse(text);
}

// The event name is checked first because replies carry no "args", and indexing a missing key of a
// const json is undefined. A message without "event" yields the default "" and stops there.
bool IsEvent(const json& message, int eventId) {
    return message.value("event", "") == "HQMEvent" && message["args"][0] == eventId;
}

TEST(TarvoWeb, HelpNamesItsOptionsWithExamples) {
    const Finished help = RunToEnd(kTarvoProgram, {"web", "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text :
         {"--listen", "127.0.0.1:8630", "--max-controls", "--debug", "--allow-origin",
          "--audio-out", "--audio-in", "#token=", "Examples"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    // The general help must mention the subcommand as well, so that it can be found without
    // knowing its name.
    EXPECT_NE(RunToEnd(kTarvoProgram, {"--help"}).out.find("web"), std::string::npos);
    EXPECT_EQ(RunToEnd(kTarvoProgram, {"web", "--max-controls", "0"}).status, 2);
    // Here the error text matters besides the status: it has to show a form that --audio-in
    // accepts, so the user can correct the command from the message alone.
    const Finished device = RunToEnd(kTarvoProgram, {"web", "--audio-in", "null"});
    EXPECT_EQ(device.status, 2);
    EXPECT_NE(device.err.find("tone:HZ"), std::string::npos) << device.err;
}

TEST(TarvoWeb, RefusesAListenAddressOffThisMachine) {
    // The cases are the all-interfaces address, a private network address and a host name, none of
    // which is loopback. Status 2 is also what the bad option values in the help test give.
    for (const char* address : {"0.0.0.0:8630", "192.168.1.5:8630", "example.com:80"}) {
        const Finished run = RunToEnd(kTarvoProgram, {"web", "--listen", address});
        EXPECT_EQ(run.status, 2) << address;
        EXPECT_NE(run.err.find("is not a loopback address"), std::string::npos) << run.err;
    }
}

TEST(TarvoWeb, ServesThePageAndTheModuleToLoopbackHostsOnly) {
    BridgeChild bridge;
    const auto [pageStatus, page] = HttpGet(bridge, "/");
    EXPECT_EQ(pageStatus, 200);
    EXPECT_NE(page.find("console.js"), std::string::npos);
    EXPECT_EQ(HttpGet(bridge, "/console.css").first, 200);
    EXPECT_NE(HttpGet(bridge, "/tarvo_worklets.js").second.find("registerProcessor"),
              std::string::npos);
    const auto [moduleStatus, module] = HttpGet(bridge, "/tarvo.js");
    EXPECT_EQ(moduleStatus, 200);
    EXPECT_NE(module.find("export class Tarvo"), std::string::npos);
    EXPECT_EQ(HttpGet(bridge, "/tarvo.d.ts").first, 200);
    EXPECT_EQ(HttpGet(bridge, "/no-such-file").first, 404);
    EXPECT_EQ(HttpGet(bridge, "/", "localhost:" + std::to_string(bridge.port)).first, 200);
    // A page of another name that resolves to 127.0.0.1 (DNS rebinding) gets nothing.
    EXPECT_EQ(HttpGet(bridge, "/tarvo.js", "attacker.example:" + std::to_string(bridge.port)).first,
              403);
}

TEST(TarvoWeb, UpgradesWithoutThisRunsCredentialsAreRefused) {
    BridgeChild bridge;
    const std::string port = std::to_string(bridge.port);
    // One upgrade that must fail, with the HTTP status the client sees and a piece of the reason
    // the bridge logs. Fields a row doesn't name keep the defaults of Upgrade, so each row spells
    // out just what it changes.
    struct Case {
        const char* what;
        Upgrade upgrade;
        int status;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"no token", {.protocols = "tarvo.v1"}, 401, "no tarvo-token"},
        {"wrong token",
         {.protocols = "tarvo.v1, tarvo-token." + std::string(64, '0')},
         401,
         "not this run's"},
        {"short token", {.protocols = "tarvo.v1, tarvo-token.ab"}, 401, "not this run's"},
        {"no tarvo.v1", {.protocols = "tarvo-token." + bridge.token}, 403, "tarvo.v1"},
        {"foreign Origin",
         {.origin = "http://evil.example"},
         403,
         "Origin \"http://evil.example\""},
        {"another port's Origin", {.origin = "http://127.0.0.1:1"}, 403, "Origin"},
        {"no Origin", {.noOrigin = true}, 403, "no Origin"},
        {"foreign Host", {.host = "evil.example:" + port}, 403, "Host \"evil.example"},
        {"loopback Host of another port", {.host = "127.0.0.1:1"}, 403, "Host"},
        {"another path", {.target = "/other"}, 404, "no WebSocket"},
    };
    // All cases run against one bridge process, so a refusal must also leave it able to judge the
    // next upgrade. A missing or wrong token gives 401, a wrong protocol, Origin or Host 403, and
    // an unknown path 404.
    for (const Case& c : cases) {
        BridgeClient client(bridge, c.upgrade);
        EXPECT_FALSE(client.Connected()) << c.what;
        EXPECT_EQ(client.Status(), c.status) << c.what;
        // The reason and the word "refused" must stand on the same log line, since the search for
        // "refused" looks only at the line that was found by its reason.
        EXPECT_TRUE(bridge.process.WaitForLine(c.logged, 5s).find("refused") != std::string::npos)
            << c.what << ": " << bridge.process.Output();
    }
    const size_t refusals = bridge.process.Output().size();
    // The token never reaches the log, and the right credentials still open a control.
    BridgeClient good(bridge);
    ASSERT_TRUE(good.Connected());
    EXPECT_EQ(good.AcceptedProtocol(), "tarvo.v1");
    EXPECT_EQ(good.Ask(Request(R"({"id":1,"get":"IPAddress"})")),
              Request(R"({"id":1,"result":""})"));
    EXPECT_GE(bridge.process.Output().size(), refusals);
    // The bridge prints its address line first, and that line may hold the token because the page
    // needs it. The search therefore starts at the first line break and covers only what was
    // logged afterwards.
    const std::string log = bridge.process.Output();  // the address line, then the log
    EXPECT_EQ(log.find(bridge.token, log.find('\n')), std::string::npos) << log;
}

TEST(TarvoWeb, AnAllowedOriginOpensAControl) {
    BridgeChild bridge({"--allow-origin", "http://localhost:3000"});
    BridgeClient allowed(bridge, {.origin = "http://localhost:3000"});
    EXPECT_TRUE(allowed.Connected());
    // This Origin differs from the allowed one only in its port, 3001 for 3000, which shows that
    // the whole origin is compared and not just the host name.
    BridgeClient other(bridge, {.origin = "http://localhost:3001"});
    EXPECT_EQ(other.Status(), 403);
}

TEST(TarvoWeb, OversizeBinaryAndDeepMessagesGetAnErrorAndTheConnectionGoesOn) {
    BridgeChild bridge;
    BridgeClient client(bridge);
    ASSERT_TRUE(client.Connected());
    // 3 << 20 is 3145728 characters, three times the limit of 1048576 bytes named in the expected
    // error. The client must get that error as a message and not as a closed connection.
    client.Send(R"({"id":1,"set":"IPAddress","value":")" + std::string(3 << 20, 'x') + "\"}");
    std::optional<json> answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_NE((*answer)["error"].get<std::string>().find("over 1048576 bytes"), std::string::npos);
    // The brackets come to 200000 characters, well under the size limit, so only the nesting rule
    // can refuse this message. A parser that recursed per level could run out of stack on it.
    client.Send(R"({"id":2,"call":"SetSVRVer","args":)" + std::string(100000, '[') +
                std::string(100000, ']') + "}");
    answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_NE((*answer)["error"].get<std::string>().find("nests deeper"), std::string::npos);
    // The bridge's own probe request is refused the same way, before it is parsed.
    client.Send(R"({"id":5,"probe":{"host":)" + std::string(100000, '[') +
                std::string(100000, ']') + "}}");
    answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_NE((*answer)["error"].get<std::string>().find("nests deeper"), std::string::npos);
    // Setting a value and reading it back shows that the control behind the connection survived
    // the three refusals with its state working, not merely that the socket stayed open.
    EXPECT_EQ(client.Ask(Request(R"({"id":3,"set":"IPAddress","value":"10.1.2.3"})")),
              Request(R"({"id":3,"result":null})"));
    EXPECT_EQ(client.Ask(Request(R"({"id":4,"get":"IPAddress"})")),
              Request(R"({"id":4,"result":"10.1.2.3"})"));
    EXPECT_FALSE(bridge.process.WaitForLine("refused a message of", 5s).empty());
}

TEST(TarvoWeb, OneControlTooManyIsRefusedClearly) {
    BridgeChild bridge({"--max-controls", "2"});
    // Held by pointer so that the test can close this connection in the middle and free its place,
    // while the second one stays open.
    auto first = std::make_unique<BridgeClient>(bridge);
    BridgeClient second(bridge);
    ASSERT_TRUE(first->Connected() && second.Connected());
    {
        BridgeClient third(bridge);
        // The upgrade itself succeeds even though both places are taken. The refusal then arrives
        // as an ordinary JSON message before the bridge closes, because a page's script can read a
        // message but not the body of a failed upgrade.
        ASSERT_TRUE(third.Connected());
        std::optional<json> refusal = third.Read();
        ASSERT_TRUE(refusal);
        EXPECT_NE((*refusal)["error"].get<std::string>().find("too many controls"),
                  std::string::npos);
        EXPECT_TRUE(third.ClosedByBridge());
        EXPECT_FALSE(bridge.process.WaitForLine("refused a control", 5s).empty());
    }
    first.reset();
    // Waiting for the log line matters: until the bridge has ended the first control, two still
    // count as open, and connecting at once could be refused as one too many.
    EXPECT_FALSE(bridge.process.WaitForLine("control closed", 5s).empty());
    BridgeClient again(bridge);
    EXPECT_EQ(again.Ask(Request(R"({"id":1,"call":"SetSVRVer","args":[7000]})")),
              Request(R"({"id":1,"result":0})"));
}

// Reads four bytes, least significant first: 0x40 0x1F 0x00 0x00 gives 0x1F40, which is 8000. The
// cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
// bits. The caller must make sure that at + 4 lies within the frame.
uint32_t FrameWord(const std::string& frame, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(static_cast<unsigned char>(frame[at + i])) << (8 * i);
    }
    return value;
}

// audio=browser: what the control plays reaches the page as binary frames, in order and
// whole (no frame lost or repeated between the counters), paced by the clock; the end of the
// stretch follows; a binary message that is no microphone frame is refused, a right one taken.
TEST(TarvoWeb, BrowserAudioCarriesThePlayedBlocksToThePage) {
    ServerChild server({"--pace", "1"}, ServerOptions());
    BridgeChild bridge;
    BridgeClient page(bridge, {.target = "/control?audio=browser"});
    ASSERT_TRUE(page.Connected());
    EXPECT_FALSE(bridge.process.WaitForLine("audio in the page", 5s).empty());
    // A 16-byte header followed by 320 bytes of silence, which is 160 samples of 16 bits or 20 ms
    // at 8000 Hz. Byte 0 is the kind of frame, and bytes 4 to 7 hold the rate, still zero here,
    // which is the one thing wrong with it.
    std::string wrong(16 + 320, '\0');
    wrong[0] = 3;
    wrong[1] = 1;
    wrong[2] = 16;
    page.SendBinary(wrong);  // 0 Hz
    std::optional<json> refusal = page.Read();
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->value("error", "").find("microphone frame"), std::string::npos);
    std::string microphone = wrong;
    // 8000 is 0x1F40, so the low byte 0x40 goes first and 0x1F second. Bytes 6 and 7 stay zero,
    // and the frame is otherwise the one just refused, so the rate alone decides.
    microphone[4] = static_cast<char>(8000 & 0xFF);
    microphone[5] = static_cast<char>(8000 >> 8);
    page.SendBinary(microphone);
    EXPECT_EQ(page.Ask(Request(R"({"id":1,"call":"SetSVRVer","args":[7000]})")),
              Request(R"({"id":1,"result":0})"));
    EXPECT_EQ(page.Ask(json{{"id", 2},
                            {"call", "HQMConnect"},
                            {"args", {"127.0.0.1", "admin", kPassword, server.port}}}),
              Request(R"({"id":2,"result":0})"));
    // Taken before the play request goes out, so the measured time can only be longer than the
    // time spent playing. The upper bound at the end relies on that.
    const auto played = std::chrono::steady_clock::now();
    EXPECT_EQ(page.Ask(Request(
                  R"({"id":3,"call":"HQMPlay","args":["20240229","100000","100002",1,0,7000]})")),
              Request(R"({"id":3,"result":0})"));
    ASSERT_TRUE(page.ReadUntil([](const json& m) { return IsEvent(m, 13); }, 30s));
    // What was queued before the end of data still plays out; the stretch then ends.
    const auto ended = [&] { return !page.binary.empty() && page.binary.back()[0] == 2; };
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // The loop reads for its side effect: binary frames that arrive meanwhile collect in
    // page.binary, where `ended` looks at the last one. Short reads of 200 ms let the deadline be
    // checked even when nothing comes.
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
        page.Read(200ms);
    }
    ASSERT_TRUE(ended()) << page.binary.size() << " frames, no end of the stretch";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - played).count();
    // The counter the next audio frame must carry, in samples. A 336-byte frame has 16 header
    // bytes and 160 samples, so after a frame with counter 0 the next must say 160; a lost frame
    // makes the number too high, a repeated one too low.
    uint32_t next = 0;
    uint64_t frames = 0;
    for (const std::string& frame : page.binary) {
        // Checked with ASSERT because the header bytes are indexed right after it. A frame of kind
        // 2 only marks the end of a stretch, so it is skipped without moving the counter.
        ASSERT_GE(frame.size(), 16u);
        if (frame[0] == 2) {
            continue;
        }
        ASSERT_EQ(frame[0], 1);
        EXPECT_EQ(frame[1], 1);
        EXPECT_EQ(frame[2], 16);
        EXPECT_EQ(FrameWord(frame, 4), 8000u);
        EXPECT_EQ(FrameWord(frame, 8), next) << "a block lost or repeated";
        const uint32_t count = static_cast<uint32_t>((frame.size() - 16) / 2);
        next += count;
        frames += count;
    }
    // Three seconds of recording (10:00:00 to 10:00:02, whole seconds) played, and never
    // faster than the clock: no more frames than the time since the play request allows.
    EXPECT_GE(frames, 8000u * 2);
    // The extra 800 samples allow a tenth of a second of slack at 8000 Hz. If 3.0 seconds have
    // passed, up to 24800 samples are accepted.
    EXPECT_LE(static_cast<double>(frames), 8000.0 * seconds + 800.0);
}

// The bridge's probe tells a server too old from a wrong password, which the control
// reports alike as a link failure; a probe that names no server is refused.
TEST(TarvoWeb, AProbeOfTheServerSaysWhyItsLinkFails) {
    // One server announces version 6100 and the other its default, so the same probe can be seen
    // to give two different answers through one bridge.
    ServerChild old({"--server-version", "6100"}, ServerOptions());
    ServerChild current({}, ServerOptions());
    BridgeChild bridge;
    BridgeClient page(bridge);
    ASSERT_TRUE(page.Connected());
    const json tooOld =
        page.Ask(json{{"id", 1}, {"probe", {{"host", "127.0.0.1"}, {"port", old.port}}}});
    EXPECT_EQ(tooOld["result"]["kind"], "old server") << tooOld;
    EXPECT_NE(tooOld["result"]["text"].get<std::string>().find("6100"), std::string::npos);
    const json accepted =
        page.Ask(json{{"id", 2}, {"probe", {{"host", "127.0.0.1"}, {"port", current.port}}}});
    // The probe sends only a host and a port, so an accepted greeting says nothing about the
    // password. It does rule out the version, which leaves the credentials as a likely cause when
    // the link still fails.
    EXPECT_EQ(accepted["result"]["kind"], "greeting accepted") << accepted;
    // The wrong probes have a port of 0, no host at all, and a plain string in place of an object.
    // All three must end in the same readable error.
    for (const json& wrong :
         {json{{"host", "127.0.0.1"}, {"port", 0}}, json{{"port", 5000}}, json("127.0.0.1:5000")}) {
        const json answer = page.Ask(json{{"id", 3}, {"probe", wrong}});
        EXPECT_NE(answer.value("error", "").find("a probe names a server"), std::string::npos)
            << answer;
    }
    // The control still answers on the same connection.
    EXPECT_EQ(page.Ask(Request(R"({"id":4,"get":"dataPort"})")),
              Request(R"({"id":4,"result":""})"));
}

// What tarvo host answers to each line, in order, events included.
std::vector<json> HostAnswers(const std::vector<std::string>& requests) {
    ChildOptions options;
    options.pipeInput = true;
    ChildProcess host(kTarvoProgram, {"host"}, options);
    std::vector<json> answers;
    for (const std::string& request : requests) {
        host.Send(request);
    }
    // The quit request makes the host end by itself, and the loop below then stops when no further
    // line comes. Without it the loop would end only after waiting out the 10 seconds.
    host.Send(R"({"id":"end","quit":true})");
    while (std::optional<std::string> line = host.ReadLine(10s)) {
        answers.push_back(json::parse(*line));
    }
    return answers;
}

TEST(TarvoWeb, AnswersAsTarvoHostDoes) {
    // Ordinary calls are mixed with input that is likely to be handled differently by two front
    // ends: escaped non-ASCII text, a missing argument, an id that is an object, and a line that
    // isn't JSON. 2147483648 is one more than a signed 32-bit integer holds.
    const std::vector<std::string> requests = {
        R"({"id":1,"get":"IPAddress"})",
        R"({"id":2,"set":"UserName","value":"\u00e4\u00e9 admin"})",
        R"({"id":3,"get":"UserName"})",
        R"({"id":4,"call":"HQMConnect","args":["127.0.0.1","admin"]})",
        R"({"id":5,"call":"SetSVRVer","args":[2147483648]})",
        R"({"id":6,"set":"Passwd","value":"\u20ac"})",
        R"({"id":7,"dispid":99})",
        R"({"id":8,"call":"GetAudioPlayingTime"})",
        R"({"id":9,"call":"HQMPlay","args":["d","s","e",1,0,6999]})",
        R"({"id":{"any":["json"]},"call":"ResetDataRate"})",
        R"(not json)",
        R"({"id":10,"post":121})",
        R"({"id":11,"call":"AboutBox"})",
        R"({"id":12,"post":113})",
        R"({"id":13,"call":"SetSVRVer","args":[7000]})",
    };
    // The expected answers come from running the command-line host and are not written down here,
    // so a change in the shared behaviour needs no edit in this test, while a difference between
    // the two programs fails it.
    const std::vector<json> expected = HostAnswers(requests);
    // Guards the comparison below, which would also pass if both programs answered nothing. The
    // quit request and the events have to bring the count above the number of requests.
    ASSERT_GT(expected.size(), requests.size());

    BridgeChild bridge;
    BridgeClient client(bridge);
    ASSERT_TRUE(client.Connected());
    for (const std::string& request : requests) {
        client.Send(request);
    }
    client.Send(R"({"id":"end","quit":true})");
    std::vector<json> got;
    while (std::optional<json> message = client.Read(10s)) {
        got.push_back(*message);
    }
    // Compares content and order at once. An event that overtakes a reply in only one of the two
    // programs is therefore a failure too.
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(bridge.process.WaitForLine("control closed", 5s).find("0 open") !=
                std::string::npos);
}

TEST(TarvoWeb, CarriesTheWholeMessageSetAgainstTheServer) {
    ServerChild server({"--pace", "1", "-v"}, ServerOptions(), /*talkback=*/true);
    const fs::path played = TempPath("played.wav");
    // Removes a file left by an earlier process that had the same id, so what is read at the end
    // was written by this run.
    fs::remove(played);
    ChildOptions options;
    // Takes these variables out of the bridge's environment, so that a developer's own audio
    // settings can't influence the devices this test names in its options.
    options.unset = {"TARVO_AUDIO_OUT", "TARVO_AUDIO_IN"};
    BridgeChild bridge(
        {"--debug", "--audio-out", "wav:" + played.string(), "--audio-in", "tone:440"}, options);
    {
        // The client lives in an inner block because its end closes the connection, and the WAV
        // file can be judged only after the control has let go of its device.
        BridgeClient client(bridge);
        ASSERT_TRUE(client.Connected());
        EXPECT_EQ(client.Ask(Request(R"({"id":1,"call":"SetSVRVer","args":[7000]})")),
                  Request(R"({"id":1,"result":0})"));
        EXPECT_EQ(client.Ask(json{{"id", 2},
                                  {"call", "HQMConnect"},
                                  {"args", {"127.0.0.1", "admin", kPassword, server.port}}}),
                  Request(R"({"id":2,"result":0})"));
        EXPECT_EQ(
            client.Ask(Request(
                R"({"id":3,"call":"HQMPlay","args":["20240229","100000","100002",1,0,7000]})")),
            Request(R"({"id":3,"result":0})"));
        // 11 (the list), 12 (playing), 13 (end of data), in this order, named.
        std::vector<json> events;
        // The condition also records each HQMEvent it is shown, so `events` holds what came up to
        // and including event 13. Exactly three are expected, which catches a repeated or
        // additional event as well.
        ASSERT_TRUE(client.ReadUntil(
            [&](const json& m) {
                if (m.value("event", "") == "HQMEvent") {
                    events.push_back(m);
                }
                return IsEvent(m, 13);
            },
            30s));
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[0]["args"][0], 11);
        EXPECT_EQ(events[0]["name"], "recording list");
        EXPECT_GE(events[0]["args"][1], 1);
        EXPECT_EQ(events[1]["args"][0], 12);
        EXPECT_EQ(events[2]["args"][0], 13);
        EXPECT_EQ(events[2]["name"], "end of data");
        const json count = client.Ask(Request(R"({"id":4,"call":"GetHQMAudioCount"})"));
        // The list event carries the number of recordings as its second argument, and the method
        // must report the same number afterwards.
        EXPECT_EQ(count["result"], events[0]["args"][1]);
        const json time = client.Ask(Request(R"({"id":5,"call":"GetAudioPlayingTime"})"));
        EXPECT_TRUE(time["out"].contains("tmStartTime") && time["out"].contains("tmEndTime"));

        // Talk-back: a tone from this machine's "microphone" reaches the server.
        client.Ask(json{{"set", "IPAddress"}, {"value", "127.0.0.1"}});
        client.Ask(json{{"set", "dataPort"}, {"value", std::to_string(server.talkbackPort)}});
        client.Ask(Request(R"({"post":106})"));
        // Waits until the server has received sound before recording is stopped. Stopping straight
        // away could end it before the first chunk was sent.
        EXPECT_FALSE(server.process.WaitForLine("talk-back: chunk of", 15s).empty())
            << server.process.Output();
        EXPECT_EQ(client.Ask(Request(R"({"id":6,"call":"AudioRecStop"})")).count("error"), 0u);

        // Message boxes, dialogs and developer texts reach the page too.
        client.Ask(Request(R"({"id":7,"call":"AboutBox"})"));
        client.Ask(Request(R"({"id":8,"post":113})"));
        ASSERT_TRUE(client.ReadUntil([](const json& m) { return m.contains("messageBox"); }));
        bool dialog = false;
        bool debug = false;
        // Looks through the messages that came without being a reply. The flags stay true once
        // set, whatever the order, and each message is searched for the password, since debug
        // texts are being passed to the page here.
        for (const json& m : client.unasked) {
            dialog = dialog || m.value("dialog", "") == "about";
            debug = debug || m.contains("debug");
            EXPECT_EQ(m.dump().find(kPassword), std::string::npos) << m.dump();
        }
        EXPECT_TRUE(dialog);
        EXPECT_TRUE(debug);
        client.Ask(Request(R"({"id":9,"call":"HQMDisconnect"})"));
    }
    // The line with no control left open is the signal that the file may be read; reading it
    // earlier could find a header whose size isn't filled in yet.
    EXPECT_FALSE(bridge.process.WaitForLine("(0 open)", 10s).empty());
    // The control released its device: the WAV is finished and holds what was played.
    std::ifstream file(played, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    // A plain PCM WAV file starts with a 44-byte header whose last four bytes, at offset 40, give
    // the size of the data. The check makes sure those bytes exist before they are copied.
    ASSERT_GT(bytes.size(), 44u);
    uint32_t dataSize = 0;
    std::memcpy(&dataSize, bytes.data() + 40, 4);
    // The size in the header must match the bytes that follow it. For a file of 32044 bytes it has
    // to be 32000.
    EXPECT_EQ(dataSize, bytes.size() - 44);
    EXPECT_GT(dataSize, 8000u * 2);  // more than a second of the two that were played
    EXPECT_EQ(bridge.process.Output().find(kPassword), std::string::npos);
    fs::remove(played);
}

// The bridge's threads and open files come back to what they were once a connection that
// played from a server closes.
TEST(TarvoWeb, AClosedConnectionEndsItsControlWithinASecond) {
    ServerChild server({"--pace", "1"}, ServerOptions());
    BridgeChild bridge({"--audio-out", "null"});
    {
        BridgeClient warm(bridge);  // the first control starts what a process keeps
        warm.Ask(Request(R"({"id":1,"get":"IPAddress"})"));
    }
    // The counts below are the baseline, so the warm-up control must be gone first. Were it still
    // ending, its thread and files would be counted and the later comparison could never match.
    ASSERT_FALSE(bridge.process.WaitForLine("(0 open)", 5s).empty());
    const size_t threads = bridge.Threads();
    const size_t files = bridge.OpenFiles();
    auto client = std::make_unique<BridgeClient>(bridge);
    client->Ask(Request(R"({"call":"SetSVRVer","args":[7000]})"));
    client->Ask(
        json{{"call", "HQMConnect"}, {"args", {"127.0.0.1", "admin", kPassword, server.port}}});
    // Asks for thirty seconds of recording, from 10:00:00 to 10:00:30, played at the clock's pace,
    // so playback is still going on when the client is dropped.
    client->Ask(Request(R"({"call":"HQMPlay","args":["20240229","100000","100030",1,0,7000]})"));
    ASSERT_TRUE(client->ReadUntil([](const json& m) { return IsEvent(m, 12); }));
    // Shows that the thread count does rise with a playing control. Otherwise finding it back at
    // the baseline would prove nothing.
    EXPECT_GT(bridge.Threads(), threads);
    client.reset();  // the tab is closed
    const auto closedAt = std::chrono::steady_clock::now();
    // Waits up to 5 seconds although only 1 is allowed, so a slow end and a real leak fail
    // differently: the first only in the time, the second in the counts.
    while ((bridge.Threads() != threads || bridge.OpenFiles() != files) &&
           std::chrono::steady_clock::now() - closedAt < 5s) {
        std::this_thread::sleep_for(10ms);
    }
    const auto took = std::chrono::steady_clock::now() - closedAt;
    EXPECT_EQ(bridge.Threads(), threads);
    EXPECT_EQ(bridge.OpenFiles(), files);
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(server.process.WaitForLine("closed", 5s).empty()) << server.process.Output();
}

TEST(TarvoWeb, CtrlCEndsEveryControlAndExitsCleanly) {
    BridgeChild bridge;
    BridgeClient first(bridge);
    BridgeClient second(bridge);
    ASSERT_TRUE(first.Connected() && second.Connected());
    // An answer from each control shows that both are running before the signal is sent, so the
    // shutdown has two live controls to end.
    first.Ask(Request(R"({"id":1,"get":"IPAddress"})"));
    second.Ask(Request(R"({"id":1,"get":"IPAddress"})"));
    ASSERT_TRUE(bridge.process.Signal(SIGINT));
    EXPECT_EQ(bridge.process.Wait(10s), 0);
    EXPECT_EQ(bridge.process.LinesWith("control closed").size(), 2u) << bridge.process.Output();
    // After the process has gone, a read must come back with nothing, neither a late message nor a
    // hang.
    EXPECT_FALSE(first.Read(5s).has_value());
}

}  // namespace
