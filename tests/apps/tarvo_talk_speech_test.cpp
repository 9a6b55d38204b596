// Speech through talk-back, as a listener at the server hears it: a WAV file of speech is
// the microphone of `tarvo talk` (TARVO_AUDIO_IN=wav:PATH in its environment), and two
// peers listen: the demo server, which decodes each connection as one stream and writes what
// it heard to its talk-back WAV file, and a peer in this test that decodes every chunk with
// a fresh decoder. Both must hear as long as was captured (the span of the chunks' time
// stamps plus the first block), within 2 %, and audio that follows the source over the
// whole run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "talkback/audio_encoder.h"
#include "talkback/talkback_messages.h"
#include "tests/talkback/chunk_decoding.h"

namespace {

namespace fs = std::filesystem;
using Samples = std::vector<int16_t>;

constexpr const char* kSpeech =
    "The quick brown fox jumps over the lazy dog while the night watchman counts the "
    "cars in the yard. Seven trucks arrive at the northern gate, and the camera on the "
    "third pole turns slowly to follow them. Please open the barrier and check the "
    "papers of every driver before they enter the depot.";

Samples ReadWavSamples(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    Samples samples;
    // The data chunk after the format chunk; sox and the server both write 44-byte headers.
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 36, "data", 4) != 0) {
        return samples;
    }
    samples.resize((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

// The normalised correlation of `source` (looped, as the capture device loops the file)
// with `heard` shifted by `lag` samples, over every `step`th sample of all that was heard.
double Correlation(const Samples& source, const Samples& heard, size_t lag, size_t step) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = lag; i < heard.size(); i += step) {
        const double x = source[(i - lag) % source.size()];
        const double y = heard[i];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The best correlation over lags of up to 0.5 s (the codecs' delays are shorter): first in
// steps of 4 samples, then around the best of those.
double BestCorrelation(const Samples& source, const Samples& heard) {
    size_t bestLag = 0;
    double best = -1;
    for (size_t lag = 0; lag <= 4000; lag += 4) {
        const double value = Correlation(source, heard, lag, 7);
        if (value > best) {
            best = value;
            bestLag = lag;
        }
    }
    for (size_t lag = bestLag > 4 ? bestLag - 4 : 0; lag <= bestLag + 4; ++lag) {
        best = std::max(best, Correlation(source, heard, lag, 1));
    }
    return best;
}

int64_t StampMilliseconds(const SYSTEMTIME& t) {
    FILETIME time = 0;
    SystemTimeToFileTime(&t, &time);
    return static_cast<int64_t>(time / kFileTimeUnitsPerMillisecond);
}

// What a peer heard and the time stamps of the chunks it was sent.
struct Heard {
    Samples samples;
    std::vector<int64_t> stamps;  // milliseconds, in arrival order
    // The audio captured: from the run's start to the last chunk's wake-up, that is the
    // span of the stamps plus the first block (the first wake-up comes one block in).
    double CapturedSeconds(double blockSeconds) const {
        return stamps.empty()
                   ? 0
                   : static_cast<double>(stamps.back() - stamps.front()) / 1000.0 + blockSeconds;
    }
};

bool ReadExactly(int fd, uint8_t* data, size_t length) {
    while (length > 0) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 30000) <= 0) {
            return false;
        }
        const ssize_t got = ::read(fd, data, length);
        if (got <= 0) {
            return false;
        }
        data += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// A talk-back server on loopback that keeps no codec state between chunks: it answers in
// the variant the opening byte asks for, names `code`, and decodes every chunk on its own.
class FreshDecoderPeer {
  public:
    explicit FreshDecoderPeer(int code) : code(code) {
        encoder.SelectFormat(code);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        thread = std::thread([this] { Serve(); });
    }
    ~FreshDecoderPeer() {
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    // Once the client has closed the connection.
    Heard Result() {
        thread.join();
        thread = std::thread([] {});
        return heard;
    }

  private:
    void Serve() {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        uint8_t opening = 0;
        if (ReadExactly(fd, &opening, 1) && Answer(fd, opening)) {
            const TalkbackVariant variant = opening == kTalkbackFramedOpening
                                                ? TalkbackVariant::kFramed
                                                : TalkbackVariant::kLegacy;
            const size_t fieldSize = TalkbackLengthFieldSize(variant);
            std::array<uint8_t, kTalkbackLengthFieldMaxSize> field{};
            std::vector<uint8_t> body(kTalkbackChunkBodyMaxSize);
            DWORD length = 0;
            TalkbackChunk chunk{};
            while (ReadExactly(fd, field.data(), fieldSize) &&
                   TalkbackParseChunkLength(variant, std::span<const BYTE>(field.data(), fieldSize),
                                            &length) &&
                   length <= body.size() && ReadExactly(fd, body.data(), length) &&
                   TalkbackParseChunkBody(std::span<const BYTE>(body.data(), length), &chunk)) {
                const Samples pcm = talkback_test::DecodeChunkAlone(
                    encoder.destFormat,
                    std::vector<uint8_t>(chunk.audio.begin(), chunk.audio.end()));
                heard.samples.insert(heard.samples.end(), pcm.begin(), pcm.end());
                heard.stamps.push_back(StampMilliseconds(chunk.timeStamp));
            }
        }
        ::close(fd);
    }

    bool Answer(int fd, uint8_t opening) {
        if (opening == kTalkbackLegacyOpening) {
            std::array<BYTE, kTalkbackLegacyAnswerMaxSize> answer{};
            const size_t length = TalkbackWriteLegacyAcceptance(answer, code);
            return ::send(fd, answer.data(), length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
        }
        std::vector<uint8_t> greeting(4 + kTalkbackGreetingSize);
        TalkbackWriteLength(std::span<BYTE, 4>(greeting.data(), 4), kTalkbackGreetingSize);
        TalkbackWriteGreeting(
            std::span<BYTE, kTalkbackGreetingSize>(greeting.data() + 4, kTalkbackGreetingSize),
            TalkbackGreeting{code, 0, 0});
        uint8_t info[4 + kTalkbackInfoSize];
        return ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(greeting.size()) &&
               ReadExactly(fd, info, sizeof info);
    }

    const int code;
    CAudioEncoder encoder;  // only for the code's format
    int listener = -1;
    uint16_t port = 0;
    Heard heard;
    std::thread thread;
};

ChildOptions QuietOptions(std::vector<std::string> env = {}) {
    ChildOptions options;
    options.env = {"TARVO_PASSWORD=Pa55-w0rd"};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.mergeErrors = true;
    return options;
}

// The stamps that the demo server logged with -v: "time stamp YYYY-MM-DD HH:MM:SS.mmm".
std::vector<int64_t> LoggedStamps(ChildProcess& server) {
    std::vector<int64_t> stamps;
    for (const std::string& line : server.LinesWith("talk-back: chunk of ")) {
        const size_t at = line.find("time stamp ");
        SYSTEMTIME t{};
        unsigned year, month, day, hour, minute, second, milliseconds;
        if (at == std::string::npos ||
            std::sscanf(line.c_str() + at + 11, "%u-%u-%u %u:%u:%u.%u", &year, &month, &day, &hour,
                        &minute, &second, &milliseconds) != 7) {
            continue;
        }
        t.wYear = static_cast<WORD>(year);
        t.wMonth = static_cast<WORD>(month);
        t.wDay = static_cast<WORD>(day);
        t.wHour = static_cast<WORD>(hour);
        t.wMinute = static_cast<WORD>(minute);
        t.wSecond = static_cast<WORD>(second);
        t.wMilliseconds = static_cast<WORD>(milliseconds);
        stamps.push_back(StampMilliseconds(t));
    }
    return stamps;
}

struct SpeechCase {
    int code;
    bool framed;
    double seconds;  // of the source and of the run
};

std::string Name(const SpeechCase& c) {
    return "code " + std::to_string(c.code) + (c.framed ? " framed" : " legacy") + " " +
           std::to_string(static_cast<int>(c.seconds)) + " s";
}

struct Outcome {
    SpeechCase c;
    std::string peer;
    Heard heard;
    int talkStatus = 0;
    std::string log;
};

class TarvoTalkSpeechTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder = fs::temp_directory_path() / ("tarvo_talk_speech_" + std::to_string(getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path spoken = folder / "spoken.wav";
        const std::string text = std::string(kSpeech) + " " + kSpeech + " " + kSpeech;
        ASSERT_EQ(std::system(("espeak-ng -w '" + spoken.string() + "' '" + text + "'").c_str()),
                  0);
        for (int seconds : {12, 30}) {
            const fs::path source = Source(seconds);
            ASSERT_EQ(std::system(("sox '" + spoken.string() + "' -r 8000 -b 16 -c 1 '" +
                                   source.string() + "' trim 0 " + std::to_string(seconds))
                                      .c_str()),
                      0);
        }
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }
    static fs::path Source(int seconds) {
        return folder / ("speech" + std::to_string(seconds) + ".wav");
    }

    // `tarvo talk` from the source to `address` for the source's length.
    static int Talk(const SpeechCase& c, const std::string& address, std::string* output) {
        ChildProcess talk(
            kTarvoProgram,
            {"talk", "--server", address, "--server-version", c.framed ? "7000" : "6000",
             "--seconds", std::to_string(c.seconds)},
            QuietOptions({"TARVO_AUDIO_IN=wav:" + Source(static_cast<int>(c.seconds)).string()}));
        const int status = talk.Wait(std::chrono::milliseconds(static_cast<int>(c.seconds * 1000) +
                                                               ChildProcess::kWait.count()));
        *output = talk.Output();
        return status;
    }

    static Outcome ThroughTheServer(const SpeechCase& c) {
        Outcome outcome{c, "tarvo-server", {}, 0, ""};
        const fs::path wav = folder / ("heard" + std::to_string(c.code) + (c.framed ? "f" : "l") +
                                       std::to_string(static_cast<int>(c.seconds)) + ".wav");
        ServerChild server(
            {"-v", "--talkback-codec", std::to_string(c.code), "--talkback-wav", wav.string()},
            QuietOptions(), true);
        outcome.talkStatus = Talk(c, server.TalkbackAddress(), &outcome.log);
        server.process.WaitForLine("talk-back: received");
        server.process.Signal(SIGTERM);
        server.process.Wait();
        outcome.heard.samples = ReadWavSamples(wav);
        outcome.heard.stamps = LoggedStamps(server.process);
        return outcome;
    }

    static Outcome ThroughAFreshDecoderPeer(const SpeechCase& c) {
        Outcome outcome{c, "fresh decoder per chunk", {}, 0, ""};
        FreshDecoderPeer peer(c.code);
        outcome.talkStatus = Talk(c, peer.Address(), &outcome.log);
        outcome.heard = peer.Result();
        return outcome;
    }

    static fs::path folder;
};

fs::path TarvoTalkSpeechTest::folder;

TEST_F(TarvoTalkSpeechTest, EveryCodeAndVariantIsHeardWholeByBothKindsOfPeer) {
    std::vector<SpeechCase> cases;
    for (int code : {1, 2, 4, 5}) {
        for (bool framed : {true, false}) {
            cases.push_back({code, framed, 12});
        }
    }
    cases.push_back({1, true, 30});
    std::vector<Outcome> outcomes(2 * cases.size());
    std::vector<std::thread> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        runs.emplace_back([&, i] { outcomes[2 * i] = ThroughTheServer(cases[i]); });
        runs.emplace_back([&, i] { outcomes[2 * i + 1] = ThroughAFreshDecoderPeer(cases[i]); });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    const Samples source12 = ReadWavSamples(Source(12));
    const Samples source30 = ReadWavSamples(Source(30));
    ASSERT_EQ(source12.size(), 12u * 8000);
    ASSERT_EQ(source30.size(), 30u * 8000);
    // Measured: ADPCM 0.995 for both peers; MP3, GSM and G.723.1 about 0.955 decoded as one
    // stream, 0.71-0.93 with a fresh decoder per chunk (each chunk begins without the
    // decoder's memory of the one before).
    const double streamThreshold[] = {0, 0.97, 0.9, 0, 0.9, 0.9};
    const double freshThreshold[] = {0, 0.97, 0.6, 0, 0.8, 0.65};
    for (const Outcome& outcome : outcomes) {
        const SpeechCase& c = outcome.c;
        SCOPED_TRACE(Name(c) + ", " + outcome.peer + "\n" + outcome.log);
        EXPECT_EQ(outcome.talkStatus, 0);
        const double block = c.framed ? 0.12 : 0.24;
        const double captured = outcome.heard.CapturedSeconds(block);
        const double heard = static_cast<double>(outcome.heard.samples.size()) / 8000;
        const double correlation =
            BestCorrelation(c.seconds > 20 ? source30 : source12, outcome.heard.samples);
        std::printf("%s, %s: heard %.3f s of %.3f s captured, correlation %.3f\n", Name(c).c_str(),
                    outcome.peer.c_str(), heard, captured, correlation);
        EXPECT_GT(captured, c.seconds * 0.8);
        EXPECT_NEAR(heard, captured, captured * 0.02);
        const bool fresh = outcome.peer != "tarvo-server";
        EXPECT_GT(correlation, (fresh ? freshThreshold : streamThreshold)[c.code]);
    }
}

}  // namespace
