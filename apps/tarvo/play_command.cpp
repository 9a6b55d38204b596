// tarvo play: asks an HQM server for one camera's recorded audio and plays it, on the
// speaker or into a WAV file, showing the playing time, the events and a progress bar. It
// hosts one control the way a C++ host does: created through its class factory, called
// through its typed interface, its events taken by a sink, its window pumped on this thread.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "command_registry.h"
#include "hosted_control.h"
#include "platform/window/window.h"
#include "recording_request.h"
#include "server_probe.h"
#include "tarvo/tarvo.h"
#include "time_text.h"

namespace {

using namespace std::chrono;

constexpr const char* kPlayExamples = R"(
The password comes from --password or, better (it stays out of the process list), from the
TARVO_PASSWORD environment variable. It is never printed.

Output: lines on standard output: the recordings found, each event as it comes, and the
playing time with a progress bar over the requested range (redrawn in place on a terminal,
one line a second otherwise). Exit status 0 once the server's end of data came; 1 with a
message on standard error when the link fails, nothing is recorded or the server stays
silent; 2 for a wrong option.

Examples:
  TARVO_PASSWORD=1234 tarvo play --date 20240229 --from 101500 --to 101600
      play camera 1's audio of 29 February 2024, 10:15 to 10:16, from 127.0.0.1:5000
  TARVO_PASSWORD=1234 tarvo play --server 10.1.2.3:5000 --camera 2 --date 20240229 \
      --from 101500 --to 101530 --out clip.wav
      write the audio to clip.wav instead of the speaker (the sound device "wav:clip.wav")
)";

// Without a word from the control for this long, the server is taken to be silent.
constexpr seconds kQuietLimit{30};
constexpr int kProbeSeconds = 5;
constexpr int kBarWidth = 30;

struct PlayOptions {
    RecordingRequestOptions request;
    std::string out;
    int quietSeconds = static_cast<int>(kQuietLimit.count());
};

// What the events said, read by the loop after each pump.
class PlaySink : public CHQMAudioEventSink {
  public:
    void HQMEvent(LONG EventID, LONG Reserve1, LONG, const char*) override {
        switch (EventID) {
            case 2:
                failed = true;
                break;
            case 9:
                tooManyUsers = true;
                userCount = Reserve1;
                break;
            case 10:
                noRecordings = true;
                break;
            case 11:
                recordingCount = Reserve1;
                listed = true;
                break;
            case 12:
                started = true;
                break;
            case 13:
                ended = true;
                break;
            default:
                break;
        }
        heard = true;
        std::printf("event: HQMEvent %ld%s\n", static_cast<long>(EventID),
                    EventID == 11  ? (" (" + std::to_string(Reserve1) + " recordings)").c_str()
                    : EventID == 9 ? (" (" + std::to_string(Reserve1) + " users)").c_str()
                                   : "");
        std::fflush(stdout);
    }

    bool failed = false;
    bool tooManyUsers = false;
    LONG userCount = 0;
    bool noRecordings = false;
    bool listed = false;
    LONG recordingCount = 0;
    bool started = false;
    bool ended = false;
    bool heard = false;  // cleared by the loop each time it looks
};

// The progress line: the playing time and a bar over the requested range.
class ProgressView {
  public:
    ProgressView(int64_t first, int64_t last)
        : first(first), last(last), terminal(isatty(STDOUT_FILENO) != 0) {}

    void Show(const std::string& playing, bool force) {
        const auto now = steady_clock::now();
        if (playing == "0" || (!terminal && !force && now - lastLine < seconds(1))) {
            return;
        }
        lastLine = now;
        const int64_t at = DayMilliseconds(playing);
        const double span = static_cast<double>(std::max<int64_t>(last - first, 1));
        const double share =
            at < 0 ? 0.0 : std::clamp(static_cast<double>(at - first) / span, 0.0, 1.0);
        const int filled = static_cast<int>(share * kBarWidth + 0.5);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.resize(kBarWidth, '-');
        std::printf("%splaying %s  %s [%s] %3d%%%s", terminal ? "\r" : "", playing.c_str(),
                    at < 0 ? "" : ShowDayClock(at).c_str(), bar.c_str(),
                    static_cast<int>(share * 100 + 0.5), terminal ? "" : "\n");
        std::fflush(stdout);
        drawn = terminal;
    }

    // Ends a line redrawn in place before other output.
    void Break() {
        if (drawn) {
            std::printf("\n");
            drawn = false;
        }
    }

    void SetRange(int64_t from, int64_t to) {
        first = from;
        last = to;
    }

  private:
    int64_t first;
    int64_t last;
    bool terminal;
    bool drawn = false;
    steady_clock::time_point lastLine{};
};

int Fail(const std::string& message) {
    std::fprintf(stderr, "tarvo play: %s\n", message.c_str());
    return 1;
}

// Why the link failed, in words: the control reports every failure as HQMEvent 2.
std::string ExplainFailure(const std::string& host, uint16_t port) {
    const ProbeReport report = ProbeHQMServer(host, port, kProbeSeconds);
    const std::string where = host + ":" + std::to_string(port);
    switch (report.result) {
        case ProbeResult::kNameNotFound:
            return "the server name " + host + " does not resolve";
        case ProbeResult::kCannotConnect:
            return "cannot connect to " + where +
                   (report.detail.empty() ? "" : " (" + report.detail + ")");
        case ProbeResult::kNoGreeting:
            return where + " sent no HQM greeting";
        case ProbeResult::kTooManyUsers:
            return where + " has too many users (" + std::to_string(report.count) + ")";
        case ProbeResult::kOldServer:
            return where + " is an old server (version " + std::to_string(report.count) + ")";
        case ProbeResult::kGreetingAccepted:
            break;
    }
    return "the HQM link to " + where +
           " failed: the login was refused (check --user and the password) or the data "
           "connection broke";
}

int RunPlay(const PlayOptions& options) {
    RecordingRequest request;
    std::string error;
    if (!ReadRecordingRequest(options.request, &request, &error)) {
        std::fprintf(stderr, "tarvo play: %s\n", error.c_str());
        return 2;
    }
    const std::string& host = request.host;
    const uint16_t port = request.port;
    const std::string& date = request.date;
    auto* events = new PlaySink;
    HostedControl hosted;
    if (!hosted.Create(events)) {
        return Fail("cannot create the control " + std::string(kTarvoProgId));
    }
    if (!options.out.empty()) {
        // The control plays into this file; it is finished when the device is released at
        // the end of data.
        hosted.SetOutputDevice(SoundDeviceChoice::Wav(options.out));
    }
    _DHQMAudio* control = hosted.control;
    PlaySink& sink = *events;
    ProgressView progress(DayMilliseconds(date + request.from), DayMilliseconds(date + request.to));

    control->SetSVRVer(7000);
    std::printf("connecting to %s:%u as %s\n", host.c_str(), unsigned{port},
                options.request.user.c_str());
    std::fflush(stdout);
    control->HQMConnect(host.c_str(), options.request.user.c_str(),
                        options.request.password.c_str(), port);
    if (control->HQMPlay(date.c_str(), request.from.c_str(), request.to.c_str(),
                         static_cast<SHORT>(options.request.camera), 0, HQMAccessSetting()) != 0) {
        return Fail("the control refused the play request (TARVO_HQM_ACCESS)");
    }

    auto lastHeard = steady_clock::now();
    std::string lastTime = "0";
    bool listShown = false;
    for (;;) {
        PumpMessages(100);
        if (sink.heard) {
            sink.heard = false;
            lastHeard = steady_clock::now();
        }
        if (sink.failed) {
            progress.Break();
            return Fail(ExplainFailure(host, port));
        }
        if (sink.tooManyUsers) {
            progress.Break();
            return Fail("the server has too many users (" + std::to_string(sink.userCount) + ")");
        }
        if (sink.noRecordings) {
            return Fail("no recordings of camera " + std::to_string(options.request.camera) +
                        " on " + date + " between " + ShowClock(request.from) + " and " +
                        ShowClock(request.to));
        }
        if (sink.listed && !listShown) {
            listShown = true;
            const LONG count = control->GetHQMAudioCount();
            for (LONG i = 0; i < count; ++i) {
                std::printf("recording %ld: %s - %s\n", static_cast<long>(i),
                            control->GetHQMAudioStartTime(i).c_str(),
                            control->GetHQMAudioEndTime(i).c_str());
            }
            // The bar spans the requested range where the recordings cover it.
            if (count > 0) {
                const int64_t firstStart = DayMilliseconds(control->GetHQMAudioStartTime(0));
                const int64_t lastEnd = DayMilliseconds(control->GetHQMAudioEndTime(count - 1));
                const int64_t from = DayMilliseconds(date + request.from);
                const int64_t to = DayMilliseconds(date + request.to) + 999;
                progress.SetRange(std::max(from, firstStart),
                                  lastEnd < 0 ? to : std::min(to, lastEnd));
            }
            std::fflush(stdout);
        }
        const std::string playing = control->GetHQMAudioTime();
        if (playing != lastTime) {
            lastTime = playing;
            lastHeard = steady_clock::now();
            progress.Show(playing, false);
        }
        if (sink.ended) {
            progress.Show(lastTime, true);
            progress.Break();
            std::printf("end of data%s\n",
                        options.out.empty() ? "" : (": audio written to " + options.out).c_str());
            std::fflush(stdout);
            return 0;
        }
        if (steady_clock::now() - lastHeard > seconds(options.quietSeconds)) {
            progress.Break();
            return Fail("nothing came from the server for " + std::to_string(options.quietSeconds) +
                        " s");
        }
    }
}

void AddPlayCommand(CLI::App& app, int& exitStatus) {
    auto options = std::make_shared<PlayOptions>();
    CLI::App* play = app.add_subcommand(
        "play", "Play one camera's recorded audio from an HQM server, or write it to a WAV file.");
    AddRecordingRequestOptions(play, options->request, /*dateRequired=*/false);
    play->add_option("--out", options->out,
                     "write the audio to this WAV file instead of playing it");
    play->add_option("--quiet-limit", options->quietSeconds,
                     "seconds without any word from the server before giving up")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    play->footer(kPlayExamples);
    play->callback([options, &exitStatus] { exitStatus = RunPlay(*options); });
}

const CommandRegistration registration{"play", AddPlayCommand};

}  // namespace
