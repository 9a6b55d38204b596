// tarvo play against tarvo-server on loopback, as a user runs them: every served codec into
// a WAV file through the wav: sound device, the events in order, the playing time, and the
// failures a user meets.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "pl4y-test";

std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// `env` entries replace the test's own; TARVO_PASSWORD and TARVO_AUDIO_OUT are absent unless
// given.
ChildOptions PlayOptions(std::vector<std::string> env) {
    ChildOptions options;
    options.unset = {"TARVO_PASSWORD", "TARVO_AUDIO_OUT"};
    options.env = std::move(env);
    return options;
}

// A server on a port of its own choosing, serving the WAV files of `recordings`.
class Server : public ServerChild {
  public:
    Server(const fs::path& folder, int codec, const std::string& pace = "1")
        : ServerChild({"--codec", std::to_string(codec), "--recordings", (folder / "rec").string(),
                       "--pace", pace},
                      PlayOptions({std::string("TARVO_PASSWORD=") + kPassword})) {}
};

struct Wav {
    uint32_t rate = 0;
    std::vector<int16_t> samples;
};

// A 16-bit mono PCM WAV file (the chunks in any order).
Wav ReadWav(const fs::path& path) {
    const std::string bytes = ReadFile(path);
    Wav wav;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        const std::string id = bytes.substr(at, 4);
        if (id == "fmt " && at + 16 <= bytes.size()) {
            std::memcpy(&wav.rate, bytes.data() + at + 12, 4);
        } else if (id == "data") {
            const size_t count = std::min<size_t>(size, bytes.size() - at - 8) / 2;
            wav.samples.resize(count);
            std::memcpy(wav.samples.data(), bytes.data() + at + 8, count * 2);
        }
        at += 8 + size + (size & 1);
    }
    return wav;
}

double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t lag,
                   size_t step) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i + lag < b.size() && i < a.size(); i += step) {
        const double x = a[i];
        const double y = b[i + lag];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The best normalised correlation of the source with the output shifted by up to 1 s (the
// output may begin before or after the source's start).
double BestCorrelation(const std::vector<int16_t>& source, const std::vector<int16_t>& output) {
    double best = 0;
    for (size_t lag = 0; lag <= 8000; ++lag) {
        best = std::max(best, Correlation(source, output, lag, 3));
        best = std::max(best, Correlation(output, source, lag, 3));
    }
    return best;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

class TarvoPlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("tarvo_play_test_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder / "rec");
    }
    void TearDown() override { fs::remove_all(folder); }

    // Speech of about `words` words, at 8000 samples/s, recorded at 2024-02-29 10:15:00.
    void MakeRecording(const std::string& text) {
        const fs::path spoken = folder / "spoken.wav";
        const std::string command = "espeak-ng -w '" + spoken.string() + "' '" + text +
                                    "' && sox '" + spoken.string() + "' -r 8000 -b 16 -c 1 '" +
                                    Source().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    fs::path Source() const { return folder / "rec" / "20240229-101500.wav"; }

    std::vector<std::string> PlayArgs(const Server& server, const std::string& out) {
        std::vector<std::string> args = {"play",   "--server", server.Address(),
                                         "--date", "20240229", "--from",
                                         "101500", "--to",     "101600"};
        if (!out.empty()) {
            args.push_back("--out");
            args.push_back(out);
        }
        return args;
    }

    fs::path folder;
};

const char* const kSpeech = "Tarvo plays the recorded audio of camera one, block by block.";

struct CodecResult {
    int code;
    int exitStatus;
    std::string output;
    std::string errors;
    double correlation;
    size_t outputSamples;
};

TEST_F(TarvoPlayTest, EveryServedCodecPlaysIntoAWavFileThatHoldsTheSource) {
    MakeRecording(kSpeech);
    const Wav source = ReadWav(Source());
    ASSERT_EQ(source.rate, 8000u);
    const int codes[] = {1, 2, 4, 5};
    std::vector<CodecResult> results(std::size(codes));
    std::vector<std::thread> runs;
    for (size_t i = 0; i < std::size(codes); ++i) {
        runs.emplace_back([&, i] {
            const int code = codes[i];
            Server server(folder, code);
            const fs::path out = folder / ("out" + std::to_string(code) + ".wav");
            ChildProcess play(kTarvoProgram, PlayArgs(server, out.string()),
                              PlayOptions({std::string("TARVO_PASSWORD=") + kPassword}));
            CodecResult& result = results[i];
            result.code = code;
            result.exitStatus = play.Wait();
            result.output = play.Output();
            result.errors = play.Errors();
            const Wav written = ReadWav(out);
            result.outputSamples = written.samples.size();
            result.correlation = BestCorrelation(source.samples, written.samples);
        });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    // Measured on the spoken source: ADPCM 0.996, MP3 0.961, GSM 0.965, G.723.1 0.953.
    const std::map<int, double> threshold = {{1, 0.97}, {2, 0.9}, {4, 0.9}, {5, 0.9}};
    // "playing " and the 17-digit time of the block that plays, then the progress bar.
    const auto PlayingTime = [](const std::string& line) -> std::string {
        const std::string prefix = "playing ";
        if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 18 ||
            line[prefix.size() + 17] != ' ') {
            return "";
        }
        const std::string digits = line.substr(prefix.size(), 17);
        return digits.find_first_not_of("0123456789") == std::string::npos ? digits : "";
    };
    for (const CodecResult& result : results) {
        SCOPED_TRACE("code " + std::to_string(result.code) + "\n" + result.output + result.errors);
        EXPECT_EQ(result.exitStatus, 0);
        std::vector<std::string> events;
        std::vector<std::string> times;
        for (const std::string& line : Lines(result.output)) {
            if (line.rfind("event: ", 0) == 0) {
                events.push_back(line);
            } else if (const std::string time = PlayingTime(line); !time.empty()) {
                times.push_back(time);
            }
        }
        EXPECT_EQ(events, (std::vector<std::string>{"event: HQMEvent 11 (1 recordings)",
                                                    "event: HQMEvent 12", "event: HQMEvent 13"}));
        // Each playing time is the stamp of a block of the recording, in order.
        ASSERT_FALSE(times.empty());
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        EXPECT_GE(times.front(), "20240229101500000");
        EXPECT_LE(times.back(), "20240229101510000");
        EXPECT_GT(result.outputSamples, source.samples.size() / 2);
        EXPECT_GT(result.correlation, threshold.at(result.code)) << result.correlation;
        std::printf("code %d: correlation %.3f, %zu of %zu samples\n", result.code,
                    result.correlation, result.outputSamples, source.samples.size());
    }
}

TEST_F(TarvoPlayTest, AServerFasterThanRealTimeLosesFramesAtTheQueueLimit) {
    MakeRecording(std::string(kSpeech) + " " + kSpeech + " " + kSpeech + " " + kSpeech);
    const Wav source = ReadWav(Source());
    Server server(folder, 1, "6");
    const fs::path out = folder / "out.wav";
    ChildProcess play(kTarvoProgram, PlayArgs(server, out.string()),
                      PlayOptions({std::string("TARVO_PASSWORD=") + kPassword}));
    ASSERT_EQ(play.Wait(), 0) << play.Output() << play.Errors();
    // The playing time ran over (nearly) the whole recording, but the control kept at most
    // its 34 queued blocks at any time and dropped the rest: far less was played.
    std::string last;
    for (const std::string& line : Lines(play.Output())) {
        if (line.rfind("playing ", 0) == 0) {
            last = line.substr(8, 17);
        }
    }
    ASSERT_EQ(last.size(), 17u) << play.Output();
    const double sourceSeconds = static_cast<double>(source.samples.size()) / 8000;
    const double reachedSeconds =
        std::stoi(last.substr(12, 2)) + std::stoi(last.substr(14, 3)) / 1000.0;
    const double playedSeconds = static_cast<double>(ReadWav(out).samples.size()) / 8000;
    EXPECT_GT(reachedSeconds, sourceSeconds * 0.6);
    EXPECT_LT(playedSeconds, reachedSeconds - 1.0);
}

TEST_F(TarvoPlayTest, FailuresEndWithAMessageAndStatusOne) {
    MakeRecording("one two");
    Server server(folder, 4);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string password;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"nothing listens",
         {"play", "--server", "127.0.0.1:1", "--date", "20240229", "--quiet-limit", "5"},
         kPassword,
         "cannot connect to 127.0.0.1:1"},
        {"wrong password",
         {"play", "--server", server.Address(), "--date", "20240229", "--quiet-limit", "5"},
         "wrong",
         "the login was refused"},
        {"no recordings",
         {"play", "--server", server.Address(), "--date", "20230101"},
         kPassword,
         "no recordings of camera 1 on 20230101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess play(kTarvoProgram, c.args,
                          PlayOptions({"TARVO_AUDIO_OUT=null", "TARVO_PASSWORD=" + c.password}));
        EXPECT_EQ(play.Wait(), 1);
        EXPECT_NE(play.Errors().find(c.message), std::string::npos) << play.Errors();
        EXPECT_EQ(play.Output().find(c.password == kPassword ? kPassword : "wrong"),
                  std::string::npos);
    }
    ChildProcess bad(kTarvoProgram, {"play", "--server", "no-port", "--date", "20240229"},
                     PlayOptions({std::string("TARVO_PASSWORD=") + kPassword}));
    EXPECT_EQ(bad.Wait(), 2);
}

}  // namespace
