// tarvo talk against the demo server's talk-back port, both run as a user runs them: a tone
// goes from the capture device through the control to the server, which decodes it and
// writes what it heard to a WAV file whose frequency the test measures.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

// Standard output and error read into lines together; the capture device is the
// program's default unless `env` names one.
ChildOptions TalkOptions(std::vector<std::string> env = {}) {
    // The password is set for every run and TARVO_AUDIO_IN is unset, so a device named in the
    // developer's own environment can't reach a test. An entry in `env` is added last, and the
    // capture device test relies on such an entry taking effect although the same name is in
    // `unset`.
    ChildOptions options;
    options.unset = {"TARVO_AUDIO_IN"};
    options.env = {"TARVO_PASSWORD=Pa55-w0rd"};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.mergeErrors = true;
    return options;
}

// The demo server with a talk-back port on loopback, any free port.
class TalkbackServer : public ServerChild {
  public:
    // WithVerbose is static because it runs while the base class is still being built, before
    // there is an object to call it on.
    explicit TalkbackServer(std::vector<std::string> options)
        : ServerChild(WithVerbose(std::move(options)), TalkOptions(), true) {}

  private:
    // The per-chunk log lines come with -v.
    static std::vector<std::string> WithVerbose(std::vector<std::string> options) {
        // At the front, -v cannot fall between an option and its value, as in "--talkback-codec",
        // "3".
        options.insert(options.begin(), "-v");
        return options;
    }
};

// Only builds the name and creates nothing, so the caller removes the file. The process id keeps
// test programs that run at the same time apart, while `name` has to keep the files within one
// program apart.
std::filesystem::path TempPath(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("tarvo-talk-" + std::to_string(::getpid()) + "-" + name);
}

// The samples of a 16-bit mono WAV file with a 44-byte header, as fractions of full scale.
std::vector<double> ReadWav(const std::filesystem::path& path) {
    // A file that cannot be opened leaves `bytes` empty and so gives no samples, which the
    // callers' size assertions catch.
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<double> samples;
    // The size is tested first, since the second comparison reads bytes 36 to 39. A header with
    // other chunks before "data" also gives an empty result.
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 36, "data", 4) != 0) {
        return samples;
    }
    // `at + 1` keeps both bytes of a sample inside the buffer: 47 bytes give one sample and the
    // odd last byte is dropped.
    for (size_t at = 44; at + 1 < bytes.size(); at += 2) {
        int16_t sample = 0;
        // Copying avoids an unaligned read. The bytes are taken in the host's order, so this
        // relies on a little-endian machine, as WAV samples are.
        std::memcpy(&sample, bytes.data() + at, 2);
        samples.push_back(sample / 32768.0);
    }
    return samples;
}

// The frequency of the strongest tone between 100 and 2000 Hz, in 5 Hz steps: the power
// spectra (Goertzel) of 100 ms Hann windows, half overlapping, summed. Windows of near
// silence are left out: some codecs' chunks decode with silence around them.
double StrongestFrequency(const std::vector<double>& samples) {
    // 800 samples are 100 ms only at 8000 Hz, the rate that the coefficient below also assumes.
    // Samples at another rate would give a wrongly scaled frequency.
    constexpr size_t kWindow = 800;
    // One sum per candidate: (2000 - 100) / 5 + 1 = 381.
    std::vector<double> power(381, 0.0);
    // Written as an addition because `samples.size() - kWindow` would wrap around for short input.
    // 16000 samples give 39 windows, starting at 0, 400, ... 15200; fewer than 800 give none.
    for (size_t start = 0; start + kWindow <= samples.size(); start += kWindow / 2) {
        std::vector<double> window(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                   samples.begin() + static_cast<std::ptrdiff_t>(start + kWindow));
        double energy = 0;
        for (size_t i = 0; i < kWindow; ++i) {
            // The weights fall to 0 at both ends of the window, so a tone that does not fit it a
            // whole number of times spreads less into distant frequencies.
            window[i] *=
                0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (kWindow - 1));
            energy += window[i] * window[i];
        }
        // This is the mean square after weighting. A steady sine of amplitude A comes to about
        // 0.19 * A * A, so windows with a tone below roughly 0.023 of full scale are skipped.
        if (energy / kWindow < 1e-4) {
            continue;
        }
        for (size_t k = 0; k < power.size(); ++k) {
            const double hertz = 100 + 5.0 * static_cast<double>(k);
            // For 440 Hz this is 2 * cos(2 * pi * 0.055), about 1.882.
            const double coefficient = 2 * std::cos(2 * std::numbers::pi * hertz / 8000);
            double previous = 0;
            double beforePrevious = 0;
            for (double sample : window) {
                // A resonator tuned to `hertz`: samples that swing at that frequency build up in
                // the two kept values, others largely cancel. Both start at 0 for each frequency
                // and window, so nothing carries over.
                const double now = sample + coefficient * previous - beforePrevious;
                beforePrevious = previous;
                previous = now;
            }
            // The squared magnitude, without phase. Adding powers lets windows that catch the tone
            // at different phases add up instead of cancelling.
            power[k] += previous * previous + beforePrevious * beforePrevious -
                        coefficient * previous * beforePrevious;
        }
    }
    // The first maximum wins, so with no usable window every sum is 0 and the result is 100 Hz,
    // not an error. A 440 Hz tone peaks at index 68: 100 + 5 * 68 = 440.
    const size_t best =
        static_cast<size_t>(std::max_element(power.begin(), power.end()) - power.begin());
    return 100 + 5.0 * static_cast<double>(best);
}

// Returns 0 for no samples instead of dividing by zero. A full-scale sine gives about 0.71, so the
// tests' limit of 0.1 tells a tone from near silence without demanding an exact level.
double Rms(const std::vector<double>& samples) {
    double sum = 0;
    for (double sample : samples) {
        sum += sample * sample;
    }
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The rates of the "two-way data rate: R bytes/s" lines, in order.
std::vector<double> Rates(ChildProcess& talk) {
    std::vector<double> rates;
    for (const std::string& line : talk.LinesWith("two-way data rate: ")) {
        // The first ": " in the line must be the one before the number. std::stod stops at the
        // first character that is no part of a number, so the unit needs no trimming, and it
        // throws if no number follows.
        rates.push_back(std::stod(line.substr(line.find(": ") + 2)));
    }
    return rates;
}

// The body sizes the server logged, "chunk of N bytes".
std::vector<int> ChunkSizes(ChildProcess& server) {
    std::vector<int> sizes;
    for (const std::string& line : server.LinesWith("talk-back: chunk of ")) {
        // 9 is the length of "chunk of ". These lines appear only when the server runs with -v, so
        // a server started without it yields an empty list.
        sizes.push_back(std::stoi(line.substr(line.find("chunk of ") + 9)));
    }
    return sizes;
}

// One row of the tone test. `blockSeconds` has to match the variant that `serverVersion` selects,
// because both the least number of chunks and the expected data rate are worked out from it.
struct ToneCase {
    int code;
    int serverVersion;
    double blockSeconds;  // 0.12 framed, 0.24 legacy
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ToneCase; otherwise a failure shows the parameter as raw bytes.
void PrintTo(const ToneCase& c, std::ostream* out) {
    *out << "code " << c.code << ", server version " << c.serverVersion;
}

class TarvoTalkToneTest : public testing::TestWithParam<ToneCase> {};

// The order matters: the talk ends by itself, the server logs its total, and only then is it
// stopped and waited for. The WAV file is read after the server has exited, when nothing can still
// be writing to it.
TEST_P(TarvoTalkToneTest, TheServerHearsTheToneAndTheRateIsTheBytesSentPerSecond) {
    const ToneCase& c = GetParam();
    const std::filesystem::path wav = TempPath("code" + std::to_string(c.code) + ".wav");
    TalkbackServer server(
        {"--talkback-codec", std::to_string(c.code), "--talkback-wav", wav.string()});
    ChildProcess talk(kTarvoProgram,
                      {"talk", "--server", server.TalkbackAddress(), "--tone", "440", "--seconds",
                       "3.2", "--server-version", std::to_string(c.serverVersion)},
                      TalkOptions());
    EXPECT_EQ(talk.Wait(), 0) << talk.Output();
    server.process.WaitForLine("talk-back: received");
    server.process.Signal(SIGTERM);
    EXPECT_EQ(server.process.Wait(), 0);

    // 6100 is the first version that gets the framed variant. Exactly one such line is expected,
    // so a second connection would fail the test too.
    const char* variant = c.serverVersion >= 6100 ? "opening byte 6: framed variant"
                                                  : "opening byte 1: legacy variant";
    EXPECT_EQ(server.process.LinesWith(variant).size(), 1u) << server.process.Output();
    const std::vector<int> sizes = ChunkSizes(server.process);
    // Asks for 2.5 of the 3.2 seconds, leaving room for a slow start: 20 framed chunks (2.5 / 0.12
    // = 20.8) or 10 legacy ones (2.5 / 0.24 = 10.4).
    ASSERT_GE(sizes.size(), static_cast<size_t>(2.5 / c.blockSeconds)) << server.process.Output();

    const std::vector<double> heard = ReadWav(wav);
    std::filesystem::remove(wav);
    // 16000 samples are 2 seconds at 8000 Hz. The check comes before the frequency, which means
    // nothing for a short recording.
    ASSERT_GT(heard.size(), 16000u);
    EXPECT_NEAR(StrongestFrequency(heard), 440, 10);
    EXPECT_GT(Rms(heard), 0.1);

    // The meter: 0.0 at first, then about the bodies of one second's chunks.
    double bodies = 0;
    for (int size : sizes) {
        bodies += size;
    }
    // The average body size divided by the time one body covers. If each body had 120 bytes and
    // covered 0.12 s, this would be 1000 bytes per second.
    const double expected = bodies / (static_cast<double>(sizes.size()) * c.blockSeconds);
    const std::vector<double> rates = Rates(talk);
    ASSERT_GE(rates.size(), 3u) << talk.Output();
    EXPECT_EQ(rates[0], 0.0);
    // Starts at index 2: the reading at index 1 covers the start of the talk and is not held to
    // the steady rate. The 30 percent allows for a chunk more or less falling into an interval.
    for (size_t i = 2; i < rates.size(); ++i) {
        EXPECT_NEAR(rates[i], expected, expected * 0.3) << talk.Output();
    }
}

// Code 3 is left out because it cannot be encoded; it has its own test below. Codes 1 and 4 run in
// both variants.
INSTANTIATE_TEST_SUITE_P(Codes, TarvoTalkToneTest,
                         testing::Values(ToneCase{1, 6100, 0.12}, ToneCase{2, 6100, 0.12},
                                         ToneCase{4, 6100, 0.12}, ToneCase{5, 6100, 0.12},
                                         ToneCase{1, 6000, 0.24}, ToneCase{4, 6000, 0.24}),
                         [](const testing::TestParamInfo<ToneCase>& info) {
                             // Test names must be unique, and the code alone is not: code 1 gives
                             // both Code1Framed and Code1Legacy.
                             return "Code" + std::to_string(info.param.code) +
                                    (info.param.serverVersion >= 6100 ? "Framed" : "Legacy");
                         });

TEST(TarvoTalkTest, InTakesAnyWavFileAndTheServerHearsIt) {
    // 600 Hz, stereo, 44100 Hz, 32-bit float: converted to what the capture device reads.
    const std::filesystem::path source = TempPath("stereo-float.wav");
    // The quotes keep a temporary folder with spaces in its name together as one argument for the
    // shell.
    const std::string make = "sox -n -r 44100 -c 2 -e floating-point -b 32 '" + source.string() +
                             "' synth 2 sine 600 vol 0.5";
    // Without a source file the rest has no meaning, so a machine without sox stops here and the
    // message shows the command.
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::filesystem::path heardPath = TempPath("heard-in.wav");
    TalkbackServer server({"--talkback-codec", "1", "--talkback-wav", heardPath.string()});
    ChildProcess talk(
        kTarvoProgram,
        {"talk", "--server", server.TalkbackAddress(), "--in", source.string(), "--seconds", "2.5"},
        TalkOptions());
    EXPECT_EQ(talk.Wait(), 0) << talk.Output();
    server.process.WaitForLine("talk-back: received");
    server.process.Signal(SIGTERM);
    EXPECT_EQ(server.process.Wait(), 0);
    const std::vector<double> heard = ReadWav(heardPath);
    std::filesystem::remove(heardPath);
    // At least one second at 8000 Hz is asked for; the source lasts 2 seconds, less than the 2.5
    // of the run.
    ASSERT_GT(heard.size(), 8000u);
    // This also checks the rate conversion: 44100 Hz samples passed on as if they were 8000 Hz
    // would turn 600 Hz into about 109 Hz.
    EXPECT_NEAR(StrongestFrequency(heard), 600, 10);
    EXPECT_GT(Rms(heard), 0.1);

    // A file that is no WAV is refused with what is needed.
    std::ofstream(source, std::ios::trunc) << "not audio";
    ChildProcess refused(kTarvoProgram,
                         {"talk", "--server", server.TalkbackAddress(), "--in", source.string()},
                         TalkOptions());
    // The server has already exited, so a run that got as far as connecting would fail with 1.
    // Status 2 shows that the file is turned down as wrong input.
    EXPECT_EQ(refused.Wait(), 2);
    EXPECT_FALSE(refused.WaitForLine("--in " + source.string() + ": not a WAV file").empty())
        << refused.Output();
    // Removed only now, because both runs read this path.
    std::filesystem::remove(source);
}

TEST(TarvoTalkTest, CodeThreeCannotBeEncodedSoTheRunFailsAndNothingIsSent) {
    // WMA at 1000 bytes/s has no encoder: the run ends as a connection that cannot be had.
    TalkbackServer server({"--talkback-codec", "3"});
    ChildProcess talk(
        kTarvoProgram,
        {"talk", "--server", server.TalkbackAddress(), "--tone", "440", "--seconds", "10"},
        TalkOptions());
    // The 10 seconds are just an upper bound: the talk has to give up by itself, with the status
    // of a failed talk.
    EXPECT_EQ(talk.Wait(), 1) << talk.Output();
    EXPECT_FALSE(
        talk.WaitForLine("asks for compression type 3, which this machine cannot encode").empty())
        << talk.Output();
    // The total is awaited before it is counted, since the server may log it a moment after the
    // client has exited.
    server.process.WaitForLine("talk-back: received");
    EXPECT_EQ(server.process.LinesWith("received 0 chunks").size(), 1u) << server.process.Output();
}

// The per-chunk log line is for -v only: without it the server logs the connection and its
// total, not ten lines a second.
TEST(TarvoTalkTest, WithoutVerboseTheServerLogsNoLinePerChunk) {
    // A plain ServerChild, because TalkbackServer would add -v.
    ServerChild server({}, TalkOptions(), true);
    ChildProcess talk(
        kTarvoProgram,
        {"talk", "--server", server.TalkbackAddress(), "--tone", "440", "--seconds", "1.2"},
        TalkOptions());
    EXPECT_EQ(talk.Wait(), 0) << talk.Output();
    const std::string received = server.process.WaitForLine("talk-back: received");
    ASSERT_FALSE(received.empty()) << server.process.Output();
    // Proves that chunks did arrive. Otherwise the missing chunk lines checked next could just
    // mean that nothing was sent.
    EXPECT_EQ(received.find("received 0 chunks"), std::string::npos) << received;
    EXPECT_TRUE(server.process.LinesWith("talk-back: chunk of").empty());
}

// `name` becomes the test's name, so it may hold only letters, digits and underscores and must be
// unique. `message` is matched as a part of a line.
struct FailureCase {
    const char* name;
    std::vector<std::string> serverOptions;
    int serverVersion;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class TarvoTalkFailureTest : public testing::TestWithParam<FailureCase> {};

// Each server makes the talk fail right at the start, so a run ends well before its 10 seconds,
// with status 1 and the reason in its output.
TEST_P(TarvoTalkFailureTest, EndsWithAClearMessage) {
    const FailureCase& c = GetParam();
    TalkbackServer server(c.serverOptions);
    ChildProcess talk(kTarvoProgram,
                      {"talk", "--server", server.TalkbackAddress(), "--tone", "440", "--seconds",
                       "10", "--server-version", std::to_string(c.serverVersion)},
                      TalkOptions());
    EXPECT_EQ(talk.Wait(), 1);
    EXPECT_FALSE(talk.WaitForLine(c.message).empty()) << talk.Output();
}

// The refusals cover both variants and expect the server's number back in the text. The last two
// rows reach the same message in different ways: a greeting of the wrong length, and a legacy
// answer to a client that speaks framed.
INSTANTIATE_TEST_SUITE_P(
    Servers, TarvoTalkFailureTest,
    testing::Values(
        FailureCase{"FramedRefusal", {"--talkback-refuse", "7"}, 6100, "too many users (7)"},
        FailureCase{"LegacyRefusal", {"--talkback-refuse", "3"}, 6000, "too many users (3)"},
        FailureCase{
            "ShortGreeting", {"--talkback-greeting-length", "35"}, 6100, "older than version 6100"},
        // A legacy answer is shorter than a framed greeting's length word: an old server.
        FailureCase{
            "WrongVariant", {"--talkback-variant", "legacy"}, 6100, "older than version 6100"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST(TarvoTalkTest, VerboseShowsTheControlsDeveloperTextsAndQuietOnlyTheError) {
    TalkbackServer server({"--talkback-greeting-length", "35"});
    const std::string developerText = "Connect to old Audio Server, Disconnect..";
    struct Case {
        const char* flag;
        bool developerTexts;
        bool statusLines;
    };
    // One server takes the three runs in turn, each failing in the same way. "--seconds=10" does
    // not affect the output and stands for the default level, which shows status lines but no
    // developer texts.
    for (const Case& c :
         {Case{"-v", true, true}, Case{"-q", false, false}, Case{"--seconds=10", false, true}}) {
        SCOPED_TRACE(c.flag);
        ChildProcess talk(kTarvoProgram,
                          {"talk", "--server", server.TalkbackAddress(), "--tone", "440", c.flag},
                          TalkOptions());
        EXPECT_EQ(talk.Wait(), 1);
        const std::string output = talk.Output();
        // Comparing two truth values checks absence as strictly as presence. It needs the whole
        // output, which is why it is taken after Wait().
        EXPECT_EQ(output.find(developerText) != std::string::npos, c.developerTexts) << output;
        EXPECT_EQ(output.find("talking to ") != std::string::npos, c.statusLines) << output;
        EXPECT_NE(output.find("tarvo talk: " + server.TalkbackAddress() +
                              " answered as a server older than version 6100"),
                  std::string::npos)
            << output;
    }
}

TEST(TarvoTalkTest, NothingListeningEndsWithAClearMessage) {
    std::string port;
    {
        // A port that was free a moment ago.
        TalkbackServer server({});
        // Copied out because the server ends with this block, and with it the listener, so the
        // connection below is refused.
        port = std::to_string(server.talkbackPort);
    }
    ChildProcess talk(kTarvoProgram, {"talk", "--server", "127.0.0.1:" + port, "--tone", "440"},
                      TalkOptions());
    EXPECT_EQ(talk.Wait(), 1);
    EXPECT_FALSE(talk.WaitForLine("cannot talk to 127.0.0.1:" + port +
                                  ": cannot connect: Connection refused")
                     .empty())
        << talk.Output();
}

TEST(TarvoTalkTest, AServerNameThatIsNotFoundIsNamed) {
    // .invalid is never a name that resolves.
    ChildProcess talk(kTarvoProgram,
                      {"talk", "--server", "tarvo-no-such-host.invalid:5001", "--tone", "440"},
                      TalkOptions());
    EXPECT_EQ(talk.Wait(), 1);
    EXPECT_FALSE(talk.WaitForLine("tarvo talk: cannot talk to tarvo-no-such-host.invalid:5001: "
                                  "cannot find the server \"tarvo-no-such-host.invalid\"")
                     .empty())
        << talk.Output();
}

// Runs without --tone or --in, so the device comes from the environment. The cases fail at
// different points: an unknown kind of name, a device ALSA cannot open, and a file that cannot be
// read.
TEST(TarvoTalkTest, ACaptureDeviceThatCannotOpenEndsWithAClearMessage) {
    TalkbackServer server({});
    struct Case {
        std::string device;  // TARVO_AUDIO_IN in the child's environment
        std::string cause;   // "" where it depends on the machine's sound cards
    };
    const std::vector<Case> cases = {
        {"no-such-device",
         "it names no sound device: a capture device is default, alsa:NAME, silence, tone:HZ or "
         "wav:PATH"},
        // Opened when talk-back starts, by ALSA, which does not know the name.
        {"alsa:tarvo-no-such-device", ""},
        {"wav:/nonexistent-folder/in.wav", "cannot read /nonexistent-folder/in.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        ChildProcess talk(kTarvoProgram, {"talk", "--server", server.TalkbackAddress()},
                          TalkOptions({"TARVO_AUDIO_IN=" + c.device}));
        EXPECT_EQ(talk.Wait(), 1);
        const std::vector<std::string> errors = talk.LinesWith("tarvo talk:");
        // Exactly one error line, so the same failure must not be reported twice.
        ASSERT_EQ(errors.size(), 1u) << talk.Output();
        const std::string head =
            "tarvo talk: cannot open the capture device \"" + c.device + "\": ";
        const std::string tail = "; use --tone HZ or --in FILE.wav";
        // rfind with position 0 looks only at the start of the line, so this tests for a prefix.
        EXPECT_EQ(errors[0].rfind(head, 0), 0u) << errors[0];
        // Strictly greater, so some cause must stand between head and tail even where its text is
        // not known. It also keeps the subtraction in the next check from wrapping around.
        ASSERT_GT(errors[0].size(), head.size() + tail.size()) << errors[0];
        EXPECT_EQ(errors[0].substr(errors[0].size() - tail.size()), tail) << errors[0];
        if (!c.cause.empty()) {
            EXPECT_EQ(errors[0], head + c.cause + tail);
        }
        EXPECT_FALSE(talk.WaitForLine("event: RecDeviceFail").empty());
        // The tool says it in its own words: the control's message box stays out of sight.
        EXPECT_EQ(talk.Output().find("DirectX"), std::string::npos) << talk.Output();
    }
}

TEST(TarvoTalkTest, CtrlCEndsTheTalkCleanlyWithStatus130) {
    TalkbackServer server({});
    ChildProcess talk(kTarvoProgram,
                      {"talk", "--server", server.TalkbackAddress(), "--tone", "300"},
                      TalkOptions());
    // Waits until sound is flowing, so that the signal meets a talk in progress and not a program
    // still starting. This line needs the server's -v.
    ASSERT_FALSE(server.process.WaitForLine("talk-back: chunk of").empty());
    talk.Signal(SIGINT);
    // 128 + 2, the usual shell status for SIGINT. No --seconds is given, so the signal is what
    // ends the run.
    EXPECT_EQ(talk.Wait(), 130) << talk.Output();
    EXPECT_FALSE(talk.WaitForLine("stopped (interrupted)").empty());
    EXPECT_FALSE(server.process.WaitForLine("talk-back: ended: closed by the client").empty());
}

TEST(TarvoTalkTest, WrongOptionsAreRefusedWithAMessage) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // No server is started: each of these has to fail on its options alone. 70000 is refused
    // because a port goes up to 65535.
    const Case cases[] = {
        {{"talk"}, "--server is required"},
        {{"talk", "--server", "127.0.0.1"}, "--server wants ADDR:PORT"},
        {{"talk", "--server", "127.0.0.1:70000"}, "--server wants ADDR:PORT"},
        {{"talk", "--server", "127.0.0.1:5001", "--in", "/no/such/file.wav"}, "no such file"},
        {{"talk", "--server", "127.0.0.1:5001", "--tone", "0"}, "--tone"},
    };
    for (const Case& c : cases) {
        ChildProcess talk(kTarvoProgram, c.args, TalkOptions());
        const int status = talk.Wait();
        EXPECT_NE(status, 0) << talk.Output();
        EXPECT_NE(status, 1) << talk.Output();  // 1 means a failure of the talk itself
        EXPECT_FALSE(talk.WaitForLine(c.message).empty()) << talk.Output();
    }
}

TEST(TarvoTalkTest, HelpShowsExamples) {
    ChildProcess talk(kTarvoProgram, {"talk", "--help"}, TalkOptions());
    // Help succeeds even though --server, otherwise required, is missing.
    EXPECT_EQ(talk.Wait(), 0);
    EXPECT_FALSE(talk.WaitForLine("tarvo talk --server 127.0.0.1:5001 --tone 440").empty());
}

}  // namespace
