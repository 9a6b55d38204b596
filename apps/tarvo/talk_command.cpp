// tarvo talk: talks to a recording server's talk-back port from the microphone (or a WAV
// file, or a tone) until Ctrl-C or --seconds, showing the two-way data rate once a second
// and the events. It hosts one control the way a C++ host does: created through its class
// factory, called through its typed interface, its events taken by a sink, its window
// pumped on this thread; talk-back starts when message 106 is posted to that window.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "command_registry.h"
#include "hosted_control.h"
#include "platform/debug/debug_output.h"
#include "platform/window/window.h"
#include "tarvo/tarvo.h"

namespace {

using namespace std::chrono;

constexpr const char* kTalkExamples = R"(
The audio comes from the capture device that TARVO_AUDIO_IN names (default: ALSA's default
microphone); --in and --tone set it for this run. Server versions of 6100 and above speak the
framed talk-back variant (opening byte 6, 120 ms chunks), older ones the legacy variant
(opening byte 1, 240 ms chunks). The server names the compression type code.

Output: one line a second with the two-way data rate (the bytes of audio sent per second;
the first reading is 0.0), and each event as it comes. Exit status 0 after --seconds or
Ctrl-C; 1 with a message on standard error when the server cannot be reached, refuses,
breaks off or the capture device fails; 2 for a wrong option.

Examples:
  tarvo talk --server 10.1.2.3:5001
      talk from the microphone to 10.1.2.3's talk-back port until Ctrl-C
  tarvo talk --server 127.0.0.1:5001 --tone 440 --seconds 5
      send a 440 Hz tone for five seconds
  tarvo talk --server 127.0.0.1:5001 --in hello.wav --server-version 6000
      send hello.wav (16-bit mono 8000 Hz, looped) to a legacy server
)";

// Once a failure event came, the events that follow it are collected for this long.
constexpr milliseconds kFailureSettle{300};
// With nothing sent for this long, a hint that the capture device gives no audio.
constexpr seconds kSilentHint{4};

struct TalkOptions {
    std::string server;
    LONG serverVersion = 6100;
    std::string in;
    double tone = 0;
    double seconds = 0;  // 0: until Ctrl-C
};

std::atomic<bool> interrupted{false};

void OnInterrupt(int) {
    interrupted = true;
}

bool SplitServer(const std::string& text, std::string* host, std::string* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    const std::string digits = text.substr(colon + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) == 0 || std::stoul(digits) > 65535) {
        return false;
    }
    *host = text.substr(0, colon);
    *port = digits;
    return true;
}

// What the events said, read by the loop after each pump.
class TalkSink : public CHQMAudioEventSink {
  public:
    void RecDisconnectFromServer() override { Note("RecDisconnectFromServer", &disconnected); }
    void CannotConnectBackToAudioServer() override {
        Note("CannotConnectBackToAudioServer", &cannotConnect);
    }
    void TooManyUserInBackAudioServer(LONG nCount) override {
        userCount = nCount;
        Note("TooManyUserInBackAudioServer(" + std::to_string(nCount) + ")", &tooManyUsers);
    }
    void RecDeviceFail() override { Note("RecDeviceFail", &deviceFailed); }

    bool Failed() const { return disconnected || cannotConnect || tooManyUsers || deviceFailed; }

    bool disconnected = false;
    bool cannotConnect = false;
    bool tooManyUsers = false;
    bool deviceFailed = false;
    LONG userCount = 0;

  private:
    void Note(const std::string& event, bool* flag) {
        *flag = true;
        std::printf("event: %s\n", event.c_str());
        std::fflush(stdout);
    }
};

int Fail(const std::string& message) {
    std::fprintf(stderr, "tarvo talk: %s\n", message.c_str());
    return 1;
}

std::string ExplainFailure(const TalkSink& sink, const std::string& where, const std::string& input,
                           bool oldServer) {
    if (sink.deviceFailed) {
        return "the capture device " + input + " cannot be opened";
    }
    if (sink.tooManyUsers) {
        return where + " refused the talk-back connection: too many users (" +
               std::to_string(sink.userCount) + ")";
    }
    if (sink.disconnected) {
        return "the talk-back connection to " + where + " broke off while sending";
    }
    if (oldServer) {
        return where + " answered as a server older than version 6100; try --server-version " +
               "6000";
    }
    return "cannot talk to " + where +
           ": nothing listens there, it cannot be reached, or it broke off the opening exchange";
}

// The capture device: --in or --tone, else the one TARVO_AUDIO_IN names.
SoundDeviceChoice ChooseInput(const TalkOptions& options) {
    if (!options.in.empty()) {
        return SoundDeviceChoice::Wav(options.in);
    }
    if (options.tone > 0) {
        return SoundDeviceChoice::Tone(options.tone);
    }
    return SoundDeviceChoiceFromEnvironment(SoundDirection::kCapture);
}

int RunTalk(const TalkOptions& options) {
    std::string host;
    std::string port;
    if (!SplitServer(options.server, &host, &port)) {
        std::fprintf(stderr, "tarvo talk: --server wants ADDR:PORT, got \"%s\"\n",
                     options.server.c_str());
        return 2;
    }
    struct stat file {};
    if (!options.in.empty() && stat(options.in.c_str(), &file) != 0) {
        std::fprintf(stderr, "tarvo talk: --in: no such file: %s\n", options.in.c_str());
        return 2;
    }
    const SoundDeviceChoice microphone = ChooseInput(options);
    const std::string input = microphone.Text();
    const std::string where = host + ":" + port;

    // The control says why a greeting was refused only to the debug output.
    static std::atomic<bool> oldServer{false};
    SetDebugOutputSink([](std::string_view text) {
        if (text == "Connect to old Audio Server, Disconnect..\n") {
            oldServer = true;
        }
    });
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int status = 0;
    {
        auto* events = new TalkSink;
        HostedControl hosted;
        if (!hosted.Create(events)) {
            SetDebugOutputSink({});
            return Fail("cannot create the control " + std::string(kTarvoProgId));
        }
        hosted.SetCaptureDevice(microphone);
        _DHQMAudio* control = hosted.control;
        TalkSink& sink = *events;

        control->SetSVRVer(options.serverVersion);
        control->SetIPAddress(host.c_str());
        control->SetdataPort(port.c_str());
        std::printf("talking to %s (%s variant) from %s\n", where.c_str(),
                    options.serverVersion >= 6100 ? "framed" : "legacy", input.c_str());
        std::fflush(stdout);
        PostMessage(hosted.window, 106, 0, 0);
        PumpWaitingMessages();
        std::printf("two-way data rate: %.1f bytes/s\n", control->GetTwoWayDataRate());
        std::fflush(stdout);

        const auto start = steady_clock::now();
        auto lastReading = start;
        auto lastSent = start;
        bool hinted = false;
        steady_clock::time_point failedAt{};
        for (;;) {
            PumpMessages(50);
            const auto now = steady_clock::now();
            if (sink.Failed()) {
                if (failedAt == steady_clock::time_point{}) {
                    failedAt = now;
                } else if (now - failedAt >= kFailureSettle) {
                    status = Fail(ExplainFailure(sink, where, input, oldServer));
                    break;
                }
                continue;
            }
            if (interrupted) {
                std::printf("stopped (interrupted)\n");
                break;
            }
            if (options.seconds > 0 && now - start >= duration<double>(options.seconds)) {
                std::printf("stopped after %g s\n", options.seconds);
                break;
            }
            if (now - lastReading >= seconds(1)) {
                lastReading = now;
                const float rate = control->GetTwoWayDataRate();
                std::printf("two-way data rate: %.1f bytes/s\n", rate);
                if (rate > 0) {
                    lastSent = now;
                } else if (!hinted && now - lastSent >= kSilentHint) {
                    hinted = true;
                    std::printf("note: nothing sent for %lld s: is %s capturing?\n",
                                static_cast<long long>(kSilentHint.count()), input.c_str());
                }
                std::fflush(stdout);
            }
        }
        std::fflush(stdout);
    }
    SetDebugOutputSink({});
    return status;
}

void AddTalkCommand(CLI::App& app, int& exitStatus) {
    auto options = std::make_shared<TalkOptions>();
    CLI::App* talk = app.add_subcommand(
        "talk",
        "Talk to a recording server's talk-back port from the microphone, a WAV file or "
        "a tone.");
    talk->add_option("--server", options->server, "the server's talk-back port, ADDR:PORT")
        ->required();
    talk->add_option("--server-version", options->serverVersion,
                     "the server's version: 6100 and above framed, below legacy")
        ->capture_default_str();
    auto* in = talk->add_option("--in", options->in,
                                "send this WAV file (16-bit mono 8000 Hz, looped) instead of the "
                                "microphone");
    talk->add_option("--tone", options->tone, "send a sine tone of this many hertz instead")
        ->check(CLI::Range(1.0, 3999.0))
        ->excludes(in);
    talk->add_option("--seconds", options->seconds,
                     "stop after this many seconds (default: Ctrl-C)")
        ->check(CLI::NonNegativeNumber);
    talk->footer(kTalkExamples);
    talk->callback([options, &exitStatus] { exitStatus = RunTalk(*options); });
}

const CommandRegistration registration{"talk", AddTalkCommand};

}  // namespace
