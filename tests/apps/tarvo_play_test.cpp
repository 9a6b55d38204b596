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

#include <signal.h>
#include <nlohmann/json.hpp>
#include "child_process.h"

namespace {

namespace fs = std::filesystem;

// Plays spoken recordings from a server child through a client child and judges the run by exit
// status, event lines, messages and the samples in the written WAV file. The fixture gives each
// test a folder of its own; a test first makes a recording there, then starts a server on it and
// builds the client's arguments from the server's address. Lines and JsonLines take the captured
// output apart, while ReadWav and BestCorrelation compare the audio with its source. Several tests
// need outside programs: espeak-ng, sox, ffprobe, bash and script.
constexpr const char* kPassword = "pl4y-test";

// A file that cannot be opened gives an empty string, which the WAV readers below turn into zeros,
// so the test fails on its expectations.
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
    // Both are cleared so that the settings of the shell running the tests choose neither the
    // password nor the sound device.
    options.unset = {"TARVO_PASSWORD", "TARVO_AUDIO_OUT"};
    options.env = std::move(env);
    return options;
}

// A server on a port of its own choosing, serving the WAV files of `recordings`.
class Server : public ServerChild {
  public:
    // The codec holds for the whole server, so a test of several codecs needs one server for each.
    // The pace is passed on as text; only the test of the queue limit changes it from 1.
    Server(const fs::path& folder, int codec, const std::string& pace = "1")
        : ServerChild({"--codec", std::to_string(codec), "--recordings", (folder / "rec").string(),
                       "--pace", pace},
                      PlayOptions({std::string("TARVO_PASSWORD=") + kPassword})) {}
};

// A file without a format or data chunk leaves the rate at 0 or the samples empty.
struct Wav {
    uint32_t rate = 0;
    std::vector<int16_t> samples;
};

// A 16-bit mono PCM WAV file (the chunks in any order).
Wav ReadWav(const fs::path& path) {
    const std::string bytes = ReadFile(path);
    Wav wav;
    // The chunks begin after "RIFF", the size and "WAVE", 12 bytes in all. Each has an 8-byte head
    // of name and length.
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        const std::string id = bytes.substr(at, 4);
        if (id == "fmt " && at + 16 <= bytes.size()) {
            // The rate lies 4 bytes into the chunk's body, so 8 + 4 = 12 bytes from its start.
            std::memcpy(&wav.rate, bytes.data() + at + 12, 4);
        } else if (id == "data") {
            // The length in the header is not taken on trust: if it says 16000 bytes and 10000 are
            // there, 5000 samples are read. This keeps the copy inside the file's bytes.
            const size_t count = std::min<size_t>(size, bytes.size() - at - 8) / 2;
            wav.samples.resize(count);
            std::memcpy(wav.samples.data(), bytes.data() + at + 8, count * 2);
        }
        // Chunks start at even offsets, so an odd length is followed by one padding byte: a length
        // of 5 moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return wav;
}

// Compares a[i] with b[i + lag] over the part where both exist, taking every step-th sample.
// Dividing by the energy of the same samples makes the result independent of volume: b = 2a at lag
// 0 gives 1. Silence or no overlap gives 0 instead of a division by zero.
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
    // 8000 samples are one second at the recording's rate. Swapping the arguments tries the shift
    // in the other direction, and taking every third sample cuts the work to a third. Starting
    // from 0 means a negative correlation counts as none.
    for (size_t lag = 0; lag <= 8000; ++lag) {
        best = std::max(best, Correlation(source, output, lag, 3));
        best = std::max(best, Correlation(output, source, lag, 3));
    }
    return best;
}

// A final newline adds no empty entry and a last line without one still counts, but blank lines in
// between are kept. Tests that expect an exact number of lines rely on this.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Every line must be JSON; anything else in the output makes the parser throw and the test fail.
std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> objects;
    for (const std::string& line : Lines(text)) {
        objects.push_back(nlohmann::json::parse(line));
    }
    return objects;
}

// The data size that a WAV file's header gives, and the bytes that follow its 44-byte header.
struct WavSizes {
    uint32_t riff = 0;
    uint32_t data = 0;
    // Counted from the file itself and not from its header, so comparing it with the data size
    // shows whether the header was brought up to date at the end.
    uintmax_t body = 0;
};

// Expects the plain layout with the data chunk's head at byte 36 and its size at byte 40. Any
// other layout, or a shorter file, gives zeros, which the tests' lower limits on the data size
// then reject.
WavSizes ReadWavSizes(const fs::path& path) {
    const std::string bytes = ReadFile(path);
    WavSizes sizes;
    if (bytes.size() >= 44 && bytes.compare(0, 4, "RIFF") == 0 &&
        bytes.compare(36, 4, "data") == 0) {
        std::memcpy(&sizes.riff, bytes.data() + 4, 4);
        std::memcpy(&sizes.data, bytes.data() + 40, 4);
        sizes.body = bytes.size() - 44;
    }
    return sizes;
}

class TarvoPlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep tests that run side by side out of each other's
        // folders.
        folder = fs::temp_directory_path() /
                 ("tarvo_play_test_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder / "rec");
    }
    void TearDown() override { fs::remove_all(folder); }

    // Speech of about `words` words, at 8000 samples/s, recorded at 2024-02-29 10:15:00.
    void MakeRecording(const std::string& text) {
        // Kept outside "rec" so that the server has only the converted file to serve.
        const fs::path spoken = folder / "spoken.wav";
        const std::string command = "espeak-ng -w '" + spoken.string() + "' '" + text +
                                    "' && sox '" + spoken.string() + "' -r 8000 -b 16 -c 1 '" +
                                    Source().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // The file name carries the start time that the tests expect, 10:15:00 on 2024-02-29. Changing
    // it means changing the range in PlayArgs and the expected stamps too.
    fs::path Source() const { return folder / "rec" / "20240229-101500.wav"; }

    // The range is the single minute from 10:15:00 to 10:16:00, written in two of the accepted
    // forms. An empty `out` leaves --out away, so that TARVO_AUDIO_OUT decides where the sound
    // goes.
    std::vector<std::string> PlayArgs(const Server& server, const std::string& out,
                                      bool json = true) {
        std::vector<std::string> args = {"play",   "--server", server.Address(),
                                         "--date", "20240229", "--from",
                                         "10:15",  "--to",     "101600"};
        if (json) {
            args.push_back("--json");
        }
        if (!out.empty()) {
            args.push_back("--out");
            args.push_back(out);
        }
        return args;
    }

    fs::path folder;
};

// Has to be free of apostrophes for the shell command, and short enough to be spoken within ten
// seconds, because the codec test puts its last playing time before 10:15:10.
const char* const kSpeech = "Tarvo plays the recorded audio of camera one, block by block.";

// Filled by the thread that runs one codec and checked by the main thread after the join.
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
    // Sized before the threads start: each one writes only its own element, so no lock is needed
    // and no growth can move the elements under them.
    std::vector<CodecResult> results(std::size(codes));
    std::vector<std::thread> runs;
    for (size_t i = 0; i < std::size(codes); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        // Running the codecs side by side keeps the test near the length of one playback instead
        // of four.
        runs.emplace_back([&, i] {
            const int code = codes[i];
            Server server(folder, code);
            const fs::path out = folder / ("out" + std::to_string(code) + ".wav");
            ChildProcess play(kTarvoProgram, PlayArgs(server, out.string()),
                              PlayOptions({std::string("TARVO_PASSWORD=") + kPassword}));
            CodecResult& result = results[i];
            result.code = code;
            // The output and the file are read only after the play has ended, when both are
            // complete.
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
    for (const CodecResult& result : results) {
        SCOPED_TRACE("code " + std::to_string(result.code) + "\n" + result.output + result.errors);
        EXPECT_EQ(result.exitStatus, 0);
        std::vector<nlohmann::json> events;
        std::vector<std::string> times;
        // Events and playing times are told apart by their keys, and objects with neither are
        // passed over.
        for (const nlohmann::json& object : JsonLines(result.output)) {
            if (object.contains("event")) {
                events.push_back(object);
            } else if (object.contains("playing")) {
                times.push_back(object["playing"]);
            }
        }
        // Comparing whole vectors checks the order and the number of the events together, so a
        // repeated or additional event fails too.
        EXPECT_EQ(
            events,
            (std::vector<nlohmann::json>{
                {{"event", "HQMEvent"}, {"id", 11}, {"name", "recording list"}, {"reserve1", 1}},
                {{"event", "HQMEvent"}, {"id", 12}, {"name", "playback started"}, {"reserve1", 0}},
                {{"event", "HQMEvent"}, {"id", 13}, {"name", "end of data"}, {"reserve1", 0}}}));
        // Status on standard error; no progress bar off a terminal.
        EXPECT_NE(result.errors.find("end of data: audio written to"), std::string::npos);
        EXPECT_EQ(result.errors.find("%"), std::string::npos);
        // Each playing time is the stamp of a block of the recording, in order.
        ASSERT_FALSE(times.empty());
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        // The stamps are 17 digits from the year down to milliseconds, so comparing them as text
        // compares them as times. 20240229101500000 is 10:15:00.000, the start of the recording.
        EXPECT_GE(times.front(), "20240229101500000");
        EXPECT_LE(times.back(), "20240229101510000");
        // The correlation looks only at the overlap, so a short fragment could score high. This
        // limit makes sure that more than half of the source arrived.
        EXPECT_GT(result.outputSamples, source.samples.size() / 2);
        EXPECT_GT(result.correlation, threshold.at(result.code)) << result.correlation;
        std::printf("code %d: correlation %.3f, %zu of %zu samples\n", result.code,
                    result.correlation, result.outputSamples, source.samples.size());
    }
}

TEST_F(TarvoPlayTest, AServerFasterThanRealTimeLosesFramesAtTheQueueLimit) {
    // The sentence is repeated four times so that the recording is much longer than the queue; a
    // short one might fit without loss.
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
    for (const nlohmann::json& object : JsonLines(play.Output())) {
        if (object.contains("playing")) {
            last = object["playing"];
        }
    }
    ASSERT_EQ(last.size(), 17u) << play.Output();
    const double sourceSeconds = static_cast<double>(source.samples.size()) / 8000;
    // Seconds are digits 12 and 13 of the stamp, milliseconds the last three: 20240229101512340
    // gives 12.34. The minutes are ignored, which holds only while the recording, begun at
    // 10:15:00, stays under a minute.
    const double reachedSeconds =
        std::stoi(last.substr(12, 2)) + std::stoi(last.substr(14, 3)) / 1000.0;
    const double playedSeconds = static_cast<double>(ReadWav(out).samples.size()) / 8000;
    EXPECT_GT(reachedSeconds, sourceSeconds * 0.6);
    // At least one second must be missing: if the time reached is 12.34 s, less than 11.34 s of
    // audio may be in the file.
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
    // Each case fails at a different stage: the connection, the login and the list. The last one
    // asks for a day other than that of the only recording.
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
        // The null device lets these cases run on a machine without a sound card.
        ChildProcess play(kTarvoProgram, c.args,
                          PlayOptions({"TARVO_AUDIO_OUT=null", "TARVO_PASSWORD=" + c.password}));
        EXPECT_EQ(play.Wait(), 1);
        EXPECT_NE(play.Errors().find(c.message), std::string::npos) << play.Errors();
        // Looks for the password this case really used, so neither the right one nor the wrong one
        // may appear on standard output.
        EXPECT_EQ(play.Output().find(c.password == kPassword ? kPassword : "wrong"),
                  std::string::npos);
    }
    ChildProcess bad(kTarvoProgram, {"play", "--server", "no-port", "--date", "20240229"},
                     PlayOptions({std::string("TARVO_PASSWORD=") + kPassword}));
    // An address without a port is a mistake in the options and gives status 2, not the 1 of a
    // failure while running.
    EXPECT_EQ(bad.Wait(), 2);
}

TEST_F(TarvoPlayTest, ASoundDeviceThatDoesNotOpenIsOneLineOnStandardErrorAndStatusOne) {
    MakeRecording(kSpeech);
    Server server(folder, 1);
    // The folder in this path is never created, so the wav: device has nowhere to write.
    const std::string missing = (folder / "no-such-folder" / "played.wav").string();
    struct Case {
        std::string device;  // TARVO_AUDIO_OUT in the child's environment
        std::string cause;   // "" where it depends on the machine's sound cards
    };
    const std::vector<Case> cases = {
        {"bogus",
         "it names no sound device: an output device is default, alsa:NAME, null or wav:PATH"},
        {"alsa:tarvo-no-such-device", ""},
        {"wav:" + missing, "cannot write " + missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        ChildProcess play(kTarvoProgram, PlayArgs(server, "", /*json=*/false),
                          PlayOptions({"TARVO_AUDIO_OUT=" + c.device,
                                       std::string("TARVO_PASSWORD=") + kPassword}));
        ASSERT_EQ(play.Wait(), 1) << play.Errors();
        const std::vector<std::string> errors = Lines(play.Errors());
        // Exactly two lines, the connection status and the failure, so one cause may not be
        // reported twice.
        ASSERT_EQ(errors.size(), 2u) << play.Errors();
        EXPECT_EQ(errors[0], "connecting to " + server.Address() + " as admin");
        const std::string head = "tarvo play: cannot open the sound device \"" + c.device + "\": ";
        const std::string tail = "; use --out FILE.wav";
        // Searching backwards from position 0 can match only at the start, which makes this a test
        // for a prefix.
        EXPECT_EQ(errors[1].rfind(head, 0), 0u) << errors[1];
        // There must be some cause between head and tail, even where its wording is not checked.
        // It also stops the test before the subtraction below could wrap around on a short line.
        ASSERT_GT(errors[1].size(), head.size() + tail.size()) << errors[1];
        EXPECT_EQ(errors[1].substr(errors[1].size() - tail.size()), tail) << errors[1];
        if (!c.cause.empty()) {
            EXPECT_EQ(errors[1], head + c.cause + tail);
        }
        // The device's failure is the last event, and nothing claims the audio played.
        EXPECT_EQ(play.Output().find("end of data"), std::string::npos) << play.Output();
        ASSERT_FALSE(Lines(play.Output()).empty());
        // The event comes last even though the login worked and the recording was found.
        EXPECT_EQ(Lines(play.Output()).back(), "HQMEvent 14 (playback device failure)");
    }
    // For a script, the same failure as an event.
    ChildProcess json(
        kTarvoProgram, PlayArgs(server, "", /*json=*/true),
        PlayOptions({"TARVO_AUDIO_OUT=bogus", std::string("TARVO_PASSWORD=") + kPassword}));
    ASSERT_EQ(json.Wait(), 1) << json.Errors();
    ASSERT_FALSE(Lines(json.Output()).empty());
    EXPECT_EQ(nlohmann::json::parse(Lines(json.Output()).back()),
              (nlohmann::json{{"event", "HQMEvent"},
                              {"id", 14},
                              {"name", "playback device failure"},
                              {"reserve1", 0}}));
}

TEST_F(TarvoPlayTest, StandardOutputCarriesTheEventsInWordsAndStandardErrorTheStatus) {
    MakeRecording(kSpeech);
    Server server(folder, 1);
    const fs::path out = folder / "out.wav";
    ChildProcess play(kTarvoProgram, PlayArgs(server, out.string(), /*json=*/false),
                      PlayOptions({std::string("TARVO_PASSWORD=") + kPassword}));
    ASSERT_EQ(play.Wait(), 0) << play.Errors();
    const std::vector<std::string> lines = Lines(play.Output());
    // In words the output is the events and the list alone; the playing times of the --json form
    // would make it longer than four lines.
    ASSERT_EQ(lines.size(), 4u) << play.Output();
    EXPECT_EQ(lines[0], "HQMEvent 11 (recording list: 1 recording)");
    // The end is checked only as far as the minute, because the length of the speech depends on
    // the voice program.
    EXPECT_EQ(lines[1].rfind("recording 0: 2024-02-29 10:15:00 - 2024-02-29 10:15:", 0), 0u);
    EXPECT_EQ(lines[2], "HQMEvent 12 (playback started)");
    EXPECT_EQ(lines[3], "HQMEvent 13 (end of data)");
    EXPECT_EQ(play.Errors(), "connecting to " + server.Address() +
                                 " as admin\nend of data: audio written to " + out.string() + "\n");
    // -q: nothing but the data.
    ChildProcess quiet(
        kTarvoProgram,
        {"play", "--server", server.Address(), "--date", "20240229", "--out", out.string(), "-q"},
        PlayOptions({std::string("TARVO_PASSWORD=") + kPassword}));
    ASSERT_EQ(quiet.Wait(), 0) << quiet.Errors();
    EXPECT_EQ(quiet.Errors(), "");
    ASSERT_FALSE(Lines(quiet.Output()).empty());
    EXPECT_EQ(Lines(quiet.Output()).back(), "HQMEvent 13 (end of data)") << quiet.Output();
}

TEST_F(TarvoPlayTest, CtrlCAndSigtermFinishTheWavFile) {
    MakeRecording(std::string(kSpeech) + " " + kSpeech);
    Server server(folder, 1);
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // One file for each signal, cut2.wav and cut15.wav on Linux, so the second round cannot
        // pass on the file of the first.
        const fs::path out = folder / ("cut" + std::to_string(signal) + ".wav");
        ChildProcess play(kTarvoProgram, PlayArgs(server, out.string()),
                          PlayOptions({std::string("TARVO_PASSWORD=") + kPassword}));
        // Three playing times, a second apart: audio has been playing for two seconds.
        ASSERT_TRUE(play.WaitForLines("\"playing\"", 3)) << play.Errors();
        play.Signal(signal);
        // The shell's convention for an end by signal: 130 for SIGINT and 143 for SIGTERM.
        EXPECT_EQ(play.Wait(), 128 + signal) << play.Errors();
        EXPECT_NE(play.Errors().find("interrupted: audio written to " + out.string()),
                  std::string::npos)
            << play.Errors();
        const WavSizes sizes = ReadWavSizes(out);
        EXPECT_GT(sizes.data, 1000u);
        // The sizes in a WAV header are known only at the end. Their agreement with the bytes in
        // the file shows that the interrupted play still completed the header.
        EXPECT_EQ(sizes.data, sizes.body);
        EXPECT_EQ(sizes.riff, sizes.data + 36);
        // ffprobe reads it whole.
        const std::string probe = "ffprobe -v error '" + out.string() + "'";
        EXPECT_EQ(std::system(probe.c_str()), 0);
    }
}

// A server that dies mid-play is noticed within seconds and named in words.
TEST_F(TarvoPlayTest, AServerKilledWhilePlayingIsReportedAsClosedAndExitsOne) {
    MakeRecording(std::string(kSpeech) + " " + kSpeech);
    Server server(folder, 1);
    const fs::path out = folder / "lost.wav";
    ChildProcess play(kTarvoProgram, PlayArgs(server, out.string(), /*json=*/false),
                      PlayOptions({std::string("TARVO_PASSWORD=") + kPassword}));
    // The kill must wait for the start of playback; an earlier one would test a failed connection
    // or login instead.
    ASSERT_FALSE(play.WaitForLine("HQMEvent 12").empty()) << play.Errors();
    // SIGKILL cannot be caught, so the server has no chance to take its leave and the client must
    // notice the loss by itself.
    ASSERT_TRUE(server.process.Signal(SIGKILL));
    EXPECT_EQ(play.Wait(std::chrono::seconds(5)), 1) << play.Errors();
    EXPECT_NE(play.Errors().find("the server closed the connection"), std::string::npos)
        << play.Errors();
}

TEST_F(TarvoPlayTest, AClosedPipeFinishesTheWavFile) {
    MakeRecording(std::string(kSpeech) + " " + kSpeech);
    Server server(folder, 1);
    const fs::path out = folder / "piped.wav";
    // head takes the first two objects and goes; the next write finds the pipe closed.
    std::string command = "TARVO_PASSWORD=" + std::string(kPassword) + " '" + kTarvoProgram + "'";
    for (const std::string& arg : PlayArgs(server, out.string())) {
        command += " '" + arg + "'";
    }
    // PIPESTATUS exists in bash and not in every sh, which is why bash is started by name. Its
    // first element is the status of the play; the plain status of the pipeline would be that of
    // head.
    command += " | head -n 4 > /dev/null; exit ${PIPESTATUS[0]}";
    ChildProcess shell("/bin/bash", {"-c", command});
    // SIGPIPE is 13 on Linux, so the status is 141. The sizes below show that the file was
    // completed before that end.
    EXPECT_EQ(shell.Wait(), 128 + SIGPIPE) << shell.Output() << shell.Errors();
    const WavSizes sizes = ReadWavSizes(out);
    EXPECT_GT(sizes.data, 0u);
    EXPECT_EQ(sizes.data, sizes.body);
    EXPECT_EQ(sizes.riff, sizes.data + 36);
}

TEST_F(TarvoPlayTest, AFileThatReceivedNothingIsRemovedAndAnUnwritableOneIsNamed) {
    MakeRecording("one two");
    Server server(folder, 4);
    struct Case {
        const char* name;
        std::string password;
        std::string from;
    };
    // The first case fails at the login, the second finds no recording between 11:00 and 12:00
    // because the only one starts at 10:15. In neither does any audio reach the file.
    for (const Case& c :
         {Case{"wrong password", "wrong", "10:15"}, Case{"empty range", kPassword, "11:00"}}) {
        SCOPED_TRACE(c.name);
        const fs::path out = folder / "nothing.wav";
        ChildProcess play(kTarvoProgram,
                          {"play", "--server", server.Address(), "--date", "20240229", "--from",
                           c.from, "--to", "12:00", "--out", out.string(), "--quiet-limit", "5"},
                          PlayOptions({"TARVO_PASSWORD=" + c.password}));
        EXPECT_EQ(play.Wait(), 1);
        EXPECT_FALSE(fs::exists(out)) << play.Errors();
    }
    // One path lies in a folder that does not exist, the other is itself a folder, so neither can
    // be opened as a file for writing.
    for (const std::string& out : {std::string("/nonexistent-dir/clip.wav"), folder.string()}) {
        SCOPED_TRACE(out);
        ChildProcess play(
            kTarvoProgram,
            {"play", "--server", server.Address(), "--date", "20240229", "--out", out},
            PlayOptions({std::string("TARVO_PASSWORD=") + kPassword}));
        EXPECT_EQ(play.Wait(), 1);
        // The message must be the very first thing on standard error. The usual "connecting to"
        // line may not come before it, so the file is tried before the connection is announced.
        EXPECT_EQ(play.Errors().rfind("tarvo play: cannot write " + out, 0), 0u) << play.Errors();
    }
}

TEST_F(TarvoPlayTest, OnANarrowTerminalTheBarFitsReachesFullAndEndsOnce) {
    MakeRecording("one two three four five six");
    Server server(folder, 1);
    // script(1) gives the play a terminal of 40 columns.
    std::string command =
        "stty cols 40; TARVO_AUDIO_OUT=null TARVO_PASSWORD=" + std::string(kPassword) + " '" +
        kTarvoProgram + "'";
    for (const std::string& arg : PlayArgs(server, "", /*json=*/false)) {
        command += " '" + arg + "'";
    }
    // With -e script hands back the exit status of the command, without which the check for 0
    // would say nothing about the play. The typescript goes to /dev/null, as the screen is read
    // from the standard output.
    ChildProcess terminal("/usr/bin/script", {"-qec", command, "/dev/null"});
    ASSERT_EQ(terminal.Wait(), 0) << terminal.Output();
    const std::string screen = terminal.Output();
    // The frames of the bar, each drawn from the line's start and erased to its end.
    std::vector<std::string> frames;
    // A frame runs from the carriage return to the erase sequence. A frame without its erase stops
    // the test, since a shorter one drawn over it would leave old characters standing.
    for (size_t at = screen.find("\rplaying "); at != std::string::npos;
         at = screen.find("\rplaying ", at + 1)) {
        const size_t end = screen.find("\033[K", at);
        ASSERT_NE(end, std::string::npos);
        frames.push_back(screen.substr(at + 1, end - at - 1));
    }
    ASSERT_GE(frames.size(), 3u) << screen;
    for (const std::string& frame : frames) {
        // One column less than the 40 of the terminal: a line that fills the last column may wrap,
        // and the carriage return would then no longer reach its start.
        EXPECT_LE(frame.size(), 39u) << frame;
        // The first percent sign must be the last character, which also means there is just one.
        EXPECT_EQ(frame.find('%'), frame.size() - 1) << frame;      // the percentage stays in sight
        EXPECT_EQ(frame.find("2024"), std::string::npos) << frame;  // no raw time stamp
    }
    EXPECT_NE(frames.back().find("100%"), std::string::npos) << frames.back();
    // Left in sight once, at the end, on a line of its own.
    const std::string last = "\r" + frames.back() + "\033[K\r\n";
    const size_t kept = screen.find(last);
    ASSERT_NE(kept, std::string::npos) << screen;
    EXPECT_EQ(screen.find(last, kept + 1), std::string::npos);
    EXPECT_EQ(screen.substr(kept + last.size()).rfind("end of data\r\n", 0), 0u) << screen;
}

}  // namespace
