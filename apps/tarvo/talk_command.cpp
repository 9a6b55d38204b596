// tarvo talk: talks to a recording server's talk-back port from the microphone (or a WAV
// file, or a tone) until Ctrl-C or --seconds, showing the two-way data rate once a second
// and the events. It hosts one control the way a C++ host does: created through its class
// factory, called through its typed interface, its events taken by a sink, its window
// pumped on this thread; talk-back starts when message 106 is posted to that window.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "command_registry.h"
#include "hosted_control.h"
#include "interrupt_watch.h"
#include "platform/debug/debug_output.h"
#include "platform/ui/presenter.h"
#include "platform/window/window.h"
#include "server_probe.h"
#include "sound_device_cause.h"
#include "tarvo/tarvo.h"
#include "tool_output.h"
#include "wav_conversion.h"

namespace {

using namespace std::chrono;

// Several numbers here repeat values the code holds elsewhere and must change with them: 6100 is
// the default in TalkOptions and the framed/legacy limit in RunTalk's status line, and 8000 Hz is
// the converter's target rate. The exit statuses are those RunTalk returns.
constexpr const char* kTalkExamples = R"(
The audio comes from the capture device that TARVO_AUDIO_IN names (default: ALSA's default
microphone); --in and --tone set it for this run. Server versions of 6100 and above speak the
framed talk-back variant (opening byte 6, 120 ms chunks), older ones the legacy variant
(opening byte 1, 240 ms chunks). The server names the compression type code.

Output, on standard error: one line a second with the two-way data rate (the bytes of audio
sent per second; the first reading is 0.0), and each event as it comes; -q leaves only the
errors. --seconds 0, the default, talks until Ctrl-C. Exit status 0 after --seconds; 130
after Ctrl-C (143 after SIGTERM); 1 with a message on standard error when the server cannot
be reached, refuses, breaks off or the capture device fails; 2 for a wrong option.

Examples:
  tarvo talk --server 10.1.2.3:5001
      talk from the microphone to 10.1.2.3's talk-back port until Ctrl-C
  tarvo talk --server 127.0.0.1:5001 --tone 440 --seconds 5
      send a 440 Hz tone for five seconds
  tarvo talk --server 127.0.0.1:5001 --in hello.wav --server-version 6000
      send hello.wav (any WAV of PCM or float samples, converted to 16-bit mono 8000 Hz,
      looped) to a legacy server
)";

// Once a failure event came, the events that follow it are collected for this long.
constexpr milliseconds kFailureSettle{300};
// With nothing sent for this long, a hint that the capture device gives no audio.
constexpr seconds kSilentHint{4};
// Each step of the probe that explains a failed connection gives up after this long.
constexpr int kProbeSeconds = 3;

// Filled in by the option parser and then only read by RunTalk. An empty `in` together with a
// `tone` of 0 leaves the control's own choice of capture device in place.
struct TalkOptions {
    OutputOptions output;
    std::string server;
    LONG serverVersion = 6100;
    std::string in;
    double tone = 0;
    double seconds = 0;  // 0: until Ctrl-C
};

// The control's message boxes (it shows one when the capture device fails), kept for -v:
// the tool says what went wrong in its own words.
class QuietPresenter : public Presenter {
  public:
    explicit QuietPresenter(bool show) : show(show) {}
    // Answers IDOK at once instead of waiting for a user, so a message box cannot hold up a run
    // from a script.
    int ShowMessageBox(const std::string& text, const std::string& caption, UINT) override {
        if (show) {
            std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
        }
        return IDOK;
    }
    void ShowDialog(const std::string&, const std::string&) override {}

  private:
    bool show;
};

bool SplitServer(const std::string& text, std::string* host, std::string* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    const std::string digits = text.substr(colon + 1);
    // The length and digit tests come first, so std::stoul sees one to five digits and cannot
    // throw. "70000" passes both and is stopped by the range test.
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
    explicit TalkSink(ToolOutput& output) : output(output) {}

    void RecDisconnectFromServer() override { Note("RecDisconnectFromServer", &disconnected); }
    void CannotConnectBackToAudioServer() override {
        Note("CannotConnectBackToAudioServer", &cannotConnect);
    }
    void TooManyUserInBackAudioServer(LONG nCount) override {
        // The count is stored before the flag is set; it has a meaning only while tooManyUsers is
        // true.
        userCount = nCount;
        Note("TooManyUserInBackAudioServer(" + std::to_string(nCount) + ")", &tooManyUsers);
    }
    void RecDeviceFail() override { Note("RecDeviceFail", &deviceFailed); }

    // Nothing clears the flags, so once this is true it stays true. RunTalk relies on that while
    // it waits for further events to settle.
    bool Failed() const { return disconnected || cannotConnect || tooManyUsers || deviceFailed; }

    bool disconnected = false;
    bool cannotConnect = false;
    bool tooManyUsers = false;
    bool deviceFailed = false;
    LONG userCount = 0;

  private:
    // The flag is set even with -q, where Status prints nothing, so the loop still notices the
    // failure.
    void Note(const std::string& event, bool* flag) {
        *flag = true;
        output.Status("event: " + event);
    }

    ToolOutput& output;
};

// Chooses one cause when several were recorded, the most specific first: the local device, then
// what the server's events said, then what the debug texts revealed. Only when none of these apply
// does it probe the server, which blocks for up to kProbeSeconds a step. `port` must have passed
// SplitServer, since it is converted here without a check.
std::string ExplainFailure(const TalkSink& sink, const std::string& host, const std::string& port,
                           const std::string& input, const SoundDeviceChoice& device,
                           bool oldServer, const std::string& unencodable) {
    const std::string where = host + ":" + port;
    if (sink.deviceFailed) {
        return "cannot open the capture device \"" + input +
               "\": " + SoundDeviceFailureCause(SoundDirection::kCapture, device) +
               "; use --tone HZ or --in FILE.wav";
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
    if (!unencodable.empty()) {
        return where + " asks for compression type " + unencodable +
               ", which this machine cannot encode (code 3, WMA, has no encoder here)";
    }
    return "cannot talk to " + where + ": " +
           ConnectionCause(host, static_cast<uint16_t>(std::stoul(port)), kProbeSeconds);
}

// --in's file converted to what the capture device reads, in a temporary file removed
// when this goes.
class ConvertedInput {
  public:
    ~ConvertedInput() {
        // An empty path means that no temporary file was made, so there is nothing to remove.
        if (!path.empty()) {
            std::remove(path.c_str());
        }
    }
    // Empty on success, else why `source` cannot be sent.
    std::string Convert(const std::string& source) {
        const char* folder = std::getenv("TMPDIR");
        // mkstemp requires the six X's at the end and replaces them in place, so the string has to
        // be writable and afterwards holds the real name.
        std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                              "/tarvo-in-XXXXXX";
        // mkstemp creates the file as well as naming it, so no other process can take the name.
        // The descriptor is closed straight away because the converter opens the file by its path.
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            return "cannot make a temporary file in " + pattern;
        }
        ::close(fd);
        // Set before the conversion starts, so that the destructor removes the file even when the
        // conversion fails.
        path = pattern;
        return ConvertWavForCapture(source, path);
    }
    std::string path;
};

// Runs one talk session and returns the exit status. It checks the options and converts the input
// before it creates a control, so these mistakes return 2 without any contact with the server.
// Then it installs the debug sink and the presenter, sets up the control, starts talk-back and
// loops until a failure, an interrupt or the time limit.
int RunTalk(const TalkOptions& options) {
    ToolOutput output("tarvo talk", options.output);
    std::string host;
    std::string port;
    if (!SplitServer(options.server, &host, &port)) {
        output.Error("--server wants ADDR:PORT, got \"" + options.server + "\"");
        return 2;
    }
    struct stat file {};
    // Checked apart from the conversion, so that a mistyped path gets a plainer message than an
    // unreadable or unsuitable file.
    if (!options.in.empty() && stat(options.in.c_str(), &file) != 0) {
        output.Error("--in: no such file: " + options.in);
        return 2;
    }
    // Declared outside the control's block, so the temporary file is still there for as long as
    // the control may read it and is removed only on return.
    ConvertedInput converted;
    if (!options.in.empty()) {
        if (const std::string problem = converted.Convert(options.in); !problem.empty()) {
            output.Error("--in " + options.in + ": " + problem);
            return 2;
        }
    }
    const std::string where = host + ":" + port;

    // The control says why a greeting was refused only to the debug output.
    static std::atomic<bool> oldServer{false};
    // The compression type the server asked for when no encoder opens for it, else "".
    static std::string unencodable;
    // The sink may write the text on one of the control's threads while the loop reads it on this
    // one.
    static std::mutex unencodableLock;
    const bool verbose = options.output.verbose;
    // Only `verbose` is captured, by value; the other variables used here are static and need no
    // capture. The texts are matched literally, so a change to the control's wording would
    // silently lose the matching explanation.
    SetDebugOutputSink([verbose](std::string_view text) {
        if (text == "Connect to old Audio Server, Disconnect..\n") {
            oldServer = true;
        }
        constexpr std::string_view kCannotEncode = "Talk-back cannot encode compression type ";
        if (text.rfind(kCannotEncode, 0) == 0) {
            const std::string_view rest = text.substr(kCannotEncode.size());
            std::lock_guard guard(unencodableLock);
            // Keeps the leading digits only: a rest of "3 (WMA)" would give "3". If nothing
            // follows the digits, find_first_not_of returns npos and substr takes the whole rest.
            unencodable = std::string(rest.substr(0, rest.find_first_not_of("0123456789")));
        }
        NoteSoundDebugText(text);
        if (verbose) {
            std::fwrite(text.data(), 1, text.size(), stderr);
        }
    });
    QuietPresenter presenter(verbose);
    SetPresenter(&presenter);
    WatchInterrupts();

    int status = 0;
    {
        // The enclosing block ends the control's life before the sink and the presenter are reset
        // below, so texts and message boxes that come while it shuts down still find them in
        // place.
        auto* events = new TalkSink(output);
        HostedControl hosted;
        if (!hosted.Create(events)) {
            // The presenter is a local object, so the global pointer to it has to be cleared
            // before this function returns, here as on the normal way out.
            SetDebugOutputSink({});
            SetPresenter(nullptr);
            output.Error("cannot create the control " + std::string(kTarvoProgId));
            return 1;
        }
        _DHQMAudio* control = hosted.control;
        TalkSink& sink = *events;
        // The device is chosen before talk-back starts. The option parser already refuses --in
        // together with --tone, so the order of these two tests decides nothing.
        if (!options.in.empty()) {
            hosted.object->SetCaptureDevice(SoundDeviceChoice::Wav(converted.path));
        } else if (options.tone > 0) {
            hosted.object->SetCaptureDevice(SoundDeviceChoice::Tone(options.tone));
        }
        // The capture device as the user named it: --in's file, or the device's own text.
        const std::string input =
            options.in.empty() ? hosted.object->CaptureDevice().Text() : options.in;

        // Version, address and port have to be set before message 106 is posted, because that
        // message starts talk-back with them.
        control->SetSVRVer(options.serverVersion);
        control->SetIPAddress(host.c_str());
        control->SetdataPort(port.c_str());
        output.Status("talking to " + where + " (" +
                      (options.serverVersion >= 6100 ? "framed" : "legacy") + " variant) from " +
                      input);
        PostMessage(hosted.window, 106, 0, 0);
        // The posted message waits in the queue until this thread pumps it; without this call the
        // start would be delayed until the loop's first wait.
        PumpWaitingMessages();
        char rateLine[64];
        std::snprintf(rateLine, sizeof rateLine, "two-way data rate: %.1f bytes/s",
                      control->GetTwoWayDataRate());
        output.Status(rateLine);

        // --seconds counts from here, after the start message was pumped. Setting lastSent to the
        // same moment makes the silence hint count from here too.
        const auto start = steady_clock::now();
        auto lastReading = start;
        auto lastSent = start;
        bool hinted = false;
        // The clock's zero value stands for "no failure seen yet".
        steady_clock::time_point failedAt{};
        for (;;) {
            // Woken by the control's events and an interrupt, else at the next thing due:
            // the end of a failure's settling, the end of --seconds, the next reading.
            auto due = lastReading + seconds(1);
            // Brings the wake-up forward when the limit falls between two readings: with --seconds
            // 2.5 and readings at about 1 s and 2 s, the loop wakes at 2.5 s and not at 3 s. The
            // cast is needed because a duration in double does not convert implicitly to the
            // clock's integer ticks.
            if (options.seconds > 0) {
                due = std::min(due, start + duration_cast<steady_clock::duration>(
                                                duration<double>(options.seconds)));
            }
            if (failedAt != steady_clock::time_point{}) {
                due = std::min(due, failedAt + kFailureSettle);
            }
            AwaitEventsUntil(due);
            const auto now = steady_clock::now();
            // Looked at before the interrupt and the time limit, so a failure that has been seen
            // ends the run with status 1 even if either of those falls due while it settles.
            if (sink.Failed()) {
                // The first pass only records the time. Later events, such as a more telling one
                // after CannotConnectBackToAudioServer, can then still set their flags before
                // ExplainFailure chooses among them.
                if (failedAt == steady_clock::time_point{}) {
                    failedAt = now;
                } else if (now - failedAt >= kFailureSettle) {
                    std::lock_guard guard(unencodableLock);
                    output.Error(ExplainFailure(sink, host, port, input,
                                                hosted.object->CaptureDevice(), oldServer,
                                                unencodable));
                    status = 1;
                    break;
                }
                // Skips the rate readings while the failure settles, so no more data rates are
                // printed after it.
                continue;
            }
            if (InterruptSignal() != 0) {
                output.Status("stopped (interrupted)");
                // The status comes from the signal, which is how Ctrl-C and SIGTERM end with
                // different codes.
                status = InterruptStatus();
                break;
            }
            // A limit of 0 means none, so it has to be excluded first; otherwise the loop would
            // stop on its first pass.
            if (options.seconds > 0 && now - start >= duration<double>(options.seconds)) {
                char line[64];
                std::snprintf(line, sizeof line, "stopped after %g s", options.seconds);
                output.Status(line);
                break;
            }
            if (now - lastReading >= seconds(1)) {
                // Restarts the second from now and not from the time the reading was due, so a
                // late wake-up delays the next reading instead of causing several in quick
                // succession.
                lastReading = now;
                const float rate = control->GetTwoWayDataRate();
                std::snprintf(rateLine, sizeof rateLine, "two-way data rate: %.1f bytes/s", rate);
                output.Status(rateLine);
                // Any reading above zero restarts the silence count. If nothing is ever sent, the
                // readings at about 1, 2 and 3 s pass quietly and the one at about 4 s prints the
                // hint.
                if (rate > 0) {
                    lastSent = now;
                } else if (!hinted && now - lastSent >= kSilentHint) {
                    // Set once and never reset, so the hint appears at most once a run.
                    hinted = true;
                    output.Status("note: nothing sent for " + std::to_string(kSilentHint.count()) +
                                  " s: is " + input + " capturing?");
                }
            }
        }
    }
    SetDebugOutputSink({});
    SetPresenter(nullptr);
    return status;
}

// Parsing happens after this function has returned, so the options live in a shared_ptr that the
// callback's copy keeps alive. `exitStatus` is captured by reference and has to outlive the
// parsing.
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
                                "send this WAV file (PCM or float samples, any rate and channels; "
                                "converted to 16-bit mono 8000 Hz and looped) instead of the "
                                "microphone");
    // The upper limit stays below 4000 Hz, half of the 8000 Hz sample rate, above which a tone
    // cannot be represented. The lower limit refuses 0, so RunTalk can read a tone of 0 as "not
    // given".
    talk->add_option("--tone", options->tone, "send a sine tone of this many hertz instead")
        ->check(CLI::Range(1.0, 3999.0))
        ->excludes(in);
    talk->add_option("--seconds", options->seconds,
                     "stop after this many seconds; 0 (the default): talk until Ctrl-C")
        ->check(CLI::NonNegativeNumber);
    AddOutputOptions(talk, options->output);
    talk->footer(kTalkExamples);
    talk->callback([options, &exitStatus] { exitStatus = RunTalk(*options); });
}

// Constructed during static initialization, so the command is registered without a call from
// elsewhere in this file.
const CommandRegistration registration{"talk", AddTalkCommand};

}  // namespace
