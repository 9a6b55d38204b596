// tarvo play: asks an HQM server for one camera's recorded audio and plays it, on the
// speaker or into a WAV file, showing the playing time, the events and a progress bar. It
// hosts one control the way a C++ host does: created through its class factory, called
// through its typed interface, its events taken by a sink, its window pumped on this thread.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "command_registry.h"
#include "event_text.h"
#include "hosted_control.h"
#include "interrupt_watch.h"
#include "platform/debug/debug_output.h"
#include "platform/window/window.h"
#include "recording_request.h"
#include "server_probe.h"
#include "sound_device_cause.h"
#include "tarvo/tarvo.h"
#include "time_text.h"
#include "tool_output.h"

namespace {

using namespace std::chrono;

constexpr const char* kPlayExamples = R"text(
The password comes from --password or, better (it stays out of the process list), from the
TARVO_PASSWORD environment variable. It is never printed. Dates and times are UTC.

Output: standard output carries the run's data: each event as it comes, in words
("HQMEvent 12 (playback started)"), and the recordings found ("recording 0: ..."). Standard
error carries the status lines and, on a terminal, a progress bar over the requested range.
With --json, standard output carries one JSON object a line instead:
  {"event":"HQMEvent","id":11,"name":"recording list","reserve1":1}   each event
  {"recording":0,"start":"20240229101500","end":"20240229101600"}      each recording
  {"playing":"20240229101503250"}   the control's playing time, once a second and at the end

Exit status: 0 once the server's end of data came; 1 with a message on standard error when
the link fails, nothing is recorded, the sound device does not open (no sound card, a
TARVO_AUDIO_OUT that names no device), the file cannot be written or the server stays silent;
2 for a wrong option; 130 after Ctrl-C (143 after SIGTERM, 141 when standard output is
closed). The WAV file of --out is finished in every one of these cases; a file that received
no audio is removed.

Examples:
  TARVO_PASSWORD=1234 tarvo play --date 20240229 --from 10:15 --to 10:16
      play camera 1's audio of 29 February 2024, 10:15 to 10:16, from 127.0.0.1:5000
  TARVO_PASSWORD=1234 tarvo play --server 10.1.2.3:5000 --camera 2 --date 20240229 \
      --from 101500 --to 101530 --out clip.wav
      write the audio to clip.wav instead of the speaker (the sound device "wav:clip.wav")
  TARVO_PASSWORD=1234 tarvo play --date 20240229 --out clip.wav --json | jq -c .
      the events as JSON, for a script
  TARVO_PASSWORD=1234 tarvo play --date 20240229 --from 10:15 --to 10:16 --save-into cam01.avi
      play it and save what played into the video cam01.avi (exported for the same range)
  TARVO_PASSWORD=1234 tarvo play --date 20240229 --volume -600
      play it 6 dB quieter
)text";

// Without a word from the control for this long, the server is taken to be silent.
constexpr seconds kQuietLimit{30};
constexpr int kProbeSeconds = 5;
constexpr int kBarWidth = 30;
constexpr int kMinBarWidth = 5;
// The size of a WAV file's header: a file no larger received no audio.
constexpr std::uintmax_t kWavHeaderBytes = 44;
// The merge into --save-into's video copies it once; beyond this much, it is taken as stuck.
constexpr seconds kMergeLimit{120};
// How often the loop looks at the playing time: for a progress bar, and without one.
constexpr milliseconds kProgressLook{100};
constexpr milliseconds kIdleLook{1000};
constexpr milliseconds kMergeLook{50};

struct PlayOptions {
    RecordingRequestOptions request;
    OutputOptions output;
    std::string out;
    std::string saveInto;
    LONG volume = 0;  // hundredths of a decibel, -10000..0
    bool json = false;
    int quietSeconds = static_cast<int>(kQuietLimit.count());
};

// Prints each event as it comes and keeps what the loop needs to know.
class PlaySink : public CHQMAudioEventSink {
  public:
    PlaySink(ToolOutput& output, bool json) : output(output), json(json) {}

    void HQMEvent(LONG EventID, LONG Reserve1, LONG, const char*) override {
        switch (EventID) {
            case kHQMEventLinkFailed:
                failed = true;
                break;
            case kHQMEventTooManyUsers:
                tooManyUsers = true;
                userCount = Reserve1;
                break;
            case kHQMEventNoRecordings:
                noRecordings = true;
                break;
            case kHQMEventRecordingList:
                listed = true;
                break;
            case kHQMEventEndOfData:
                ended = true;
                break;
            case kHQMEventPlaybackDeviceFailed:
                deviceFailed = true;
                break;
            default:
                break;
        }
        heard = true;
        output.Data(json ? HQMEventJson(EventID, Reserve1).dump()
                         : HQMEventText(EventID, Reserve1));
    }

    // On the control's writer thread, once the merge into --save-into's video ended.
    void FinishWritingAudioFile(BOOL bFinish) override {
        merged = bFinish != FALSE;
        writingFinished = true;
    }

    bool failed = false;
    bool tooManyUsers = false;
    LONG userCount = 0;
    bool noRecordings = false;
    bool listed = false;
    bool ended = false;
    bool deviceFailed = false;
    bool heard = false;  // cleared by the loop each time it looks
    std::atomic<bool> writingFinished{false};
    std::atomic<bool> merged{false};

  private:
    ToolOutput& output;
    bool json;
};

// The progress line: the playing time of the day and a bar over the requested range.
class ProgressView {
  public:
    ProgressView(ToolOutput& output, int64_t first, int64_t last)
        : output(output), first(first), last(last) {}

    // `share` forced to 1 once the end of data came.
    void Show(const std::string& playing, bool ended) {
        const int64_t at = DayMilliseconds(playing);
        if (at < 0 || !output.ShowsProgress()) {
            return;
        }
        const double span = static_cast<double>(std::max<int64_t>(last - first, 1));
        const double share =
            ended ? 1.0 : std::clamp(static_cast<double>(at - first) / span, 0.0, 1.0);
        // "playing 10:15:03 [" and "] 100%" around the bar: it takes what the terminal leaves.
        const int barWidth =
            std::clamp(static_cast<int>(output.ProgressWidth()) - 24, kMinBarWidth, kBarWidth);
        const int filled = static_cast<int>(share * barWidth + 0.5);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.resize(static_cast<size_t>(barWidth), '-');
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(share * 100 + 0.5));
        output.Progress("playing " + ShowDayClock(at).substr(0, 8) + " [" + bar + "] " + percent);
    }

    void SetRange(int64_t from, int64_t to) {
        first = from;
        last = to;
    }

  private:
    ToolOutput& output;
    int64_t first;
    int64_t last;
};

// Why the link failed, in words: the control reports every failure as HQMEvent 2.
std::string ExplainFailure(const std::string& host, uint16_t port) {
    const ProbeReport report = ProbeHQMServer(host, port, kProbeSeconds);
    const std::string where = host + ":" + std::to_string(port);
    switch (report.result) {
        case ProbeResult::kNameNotFound:
            return "cannot find the server \"" + host + "\"";
        case ProbeResult::kCannotConnect:
            return "cannot connect to " + where +
                   (report.detail.empty() ? "" : ": " + report.detail);
        case ProbeResult::kNoGreeting:
            return where + " does not answer as an HQM recording server (no greeting)";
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

// The one line for a sound device that did not open: which device, why, and what to do.
std::string DeviceFailure(const PlayOptions& options, const SoundDeviceChoice& device) {
    if (!options.out.empty()) {
        return "cannot write " + options.out + ": the file did not open";
    }
    return "cannot open the sound device \"" + device.Text() +
           "\": " + SoundDeviceFailureCause(SoundDirection::kOutput, device) +
           "; use --out FILE.wav";
}

// Empty when `path` can be written; else why not. A file this creates is removed again.
std::string CheckWritable(const std::string& path) {
    struct stat found {};
    const bool existed = ::stat(path.c_str(), &found) == 0;
    if (existed && S_ISDIR(found.st_mode)) {
        return "cannot write " + path + ": it is a folder";
    }
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        return "cannot write " + path + ": " + std::strerror(errno);
    }
    std::fclose(file);
    if (!existed) {
        std::remove(path.c_str());
    }
    return "";
}

// After the end of data: remote playback stopped, and its saving merges into the video.
int AwaitMerge(const PlaySink& sink, const std::string& video, ToolOutput& output) {
    output.Status("saving the played audio into " + video);
    const auto deadline = steady_clock::now() + kMergeLimit;
    while (!sink.writingFinished && steady_clock::now() < deadline) {
        // FinishWritingAudioFile fires on the control's writer thread, not through this
        // thread's queue: the loop looks for it while the merge runs.
        AwaitEventsUntil(std::min(deadline, steady_clock::now() + kMergeLook));
        if (InterruptSignal() != 0) {
            output.Status("interrupted: " + video + " is as it was");
            return InterruptStatus();
        }
    }
    if (!sink.writingFinished) {
        output.Error("the merge into " + video + " did not end within " +
                     std::to_string(kMergeLimit.count()) + " s");
        return 1;
    }
    if (!sink.merged) {
        output.Error("cannot save the audio into " + video +
                     ": the merge failed and the video is as it was (-v says why)");
        return 1;
    }
    output.Status("the played audio is saved into " + video);
    return 0;
}

// Empty when `path` names a video file the merge can read and replace; else why not.
std::string CheckVideo(const std::string& path) {
    struct stat found {};
    if (::stat(path.c_str(), &found) != 0) {
        return "cannot save into " + path + ": " + std::strerror(errno);
    }
    if (!S_ISREG(found.st_mode)) {
        return "cannot save into " + path + ": it is not a file";
    }
    return "";
}

// Plays with one control; the control is gone when this returns, so the WAV file is finished.
int PlayWithControl(const PlayOptions& options, const RecordingRequest& request,
                    ToolOutput& output) {
    const std::string& host = request.host;
    const uint16_t port = request.port;
    const std::string& date = request.date;

    auto* events = new PlaySink(output, options.json);
    HostedControl hosted;
    if (!hosted.Create(events)) {
        output.Error("cannot create the control " + std::string(kTarvoProgId));
        return 1;
    }
    _DHQMAudio* control = hosted.control;
    PlaySink& sink = *events;
    if (!options.out.empty()) {
        // The file is finished when the device is released, as the control goes.
        hosted.object->SetOutputDevice(SoundDeviceChoice::Wav(options.out));
    }
    ProgressView progress(output, DayMilliseconds(date + request.from),
                          DayMilliseconds(date + request.to));

    if (options.volume != 0) {
        control->SetHQMAudioVolume(options.volume);
    }
    if (!options.saveInto.empty() && !control->WriteHQMAudioToFile(options.saveInto.c_str())) {
        output.Error("cannot write the audio file beside " + options.saveInto);
        return 1;
    }
    control->SetSVRVer(7000);
    output.Status("connecting to " + host + ":" + std::to_string(port) + " as " +
                  options.request.user);
    control->HQMConnect(host.c_str(), options.request.user.c_str(),
                        options.request.password.c_str(), port);
    if (control->HQMPlay(date.c_str(), request.from.c_str(), request.to.c_str(),
                         static_cast<SHORT>(options.request.camera), 0, HQMAccessSetting()) != 0) {
        output.Error("the control refused the play request (TARVO_HQM_ACCESS)");
        return 1;
    }

    auto lastHeard = steady_clock::now();
    auto lastJsonTime = steady_clock::time_point{};
    std::string lastJsonText;
    std::string lastTime = "0";
    bool listShown = false;
    // The loop wakes for the control's events and an interrupt, and to look at the playing
    // time: ten times a second for a progress bar, else once a second (the JSON lines, the
    // quiet limit).
    const milliseconds look = output.ShowsProgress() ? kProgressLook : kIdleLook;
    for (;;) {
        AwaitEventsUntil(steady_clock::now() + look);
        if (InterruptSignal() != 0) {
            output.Status("interrupted" +
                          (options.out.empty() ? "" : ": audio written to " + options.out));
            return InterruptStatus();
        }
        if (output.Closed()) {
            return 128 + SIGPIPE;
        }
        if (sink.heard) {
            sink.heard = false;
            lastHeard = steady_clock::now();
        }
        if (sink.deviceFailed) {
            output.Error(DeviceFailure(options, hosted.object->OutputDevice()));
            return 1;
        }
        if (sink.failed) {
            // After the recording list the link was up: the control reports its loss.
            output.Error(sink.listed ? "the server closed the connection"
                                     : ExplainFailure(host, port));
            return 1;
        }
        if (sink.tooManyUsers) {
            output.Error("the server has too many users (" + std::to_string(sink.userCount) + ")");
            return 1;
        }
        if (sink.noRecordings) {
            output.Error("no recordings of camera " + std::to_string(options.request.camera) +
                         " on " + date + " between " + ShowClock(request.from) + " and " +
                         ShowClock(request.to) + " UTC");
            return 1;
        }
        if (sink.listed && !listShown) {
            listShown = true;
            const LONG count = control->GetHQMAudioCount();
            for (LONG i = 0; i < count; ++i) {
                const std::string start = control->GetHQMAudioStartTime(i);
                const std::string end = control->GetHQMAudioEndTime(i);
                output.Data(
                    options.json
                        ? nlohmann::json{{"recording", i}, {"start", start}, {"end", end}}.dump()
                        : "recording " + std::to_string(i) + ": " + ShowTimeText(start) + " - " +
                              ShowTimeText(end));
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
        }
        const std::string playing = control->GetHQMAudioTime();
        if (playing != lastTime) {
            lastTime = playing;
            lastHeard = steady_clock::now();
            progress.Show(playing, false);
            if (options.json && playing != "0" &&
                steady_clock::now() - lastJsonTime >= seconds(1)) {
                lastJsonTime = steady_clock::now();
                lastJsonText = playing;
                output.Data(nlohmann::json{{"playing", playing}}.dump());
            }
        }
        if (sink.ended) {
            if (options.json && lastTime != lastJsonText && lastTime != "0") {
                output.Data(nlohmann::json{{"playing", lastTime}}.dump());  // where it ended
            }
            progress.Show(lastTime, true);
            output.EndProgress();
            output.Status("end of data" +
                          (options.out.empty() ? "" : ": audio written to " + options.out));
            return options.saveInto.empty() ? 0 : AwaitMerge(sink, options.saveInto, output);
        }
        if (steady_clock::now() - lastHeard > seconds(options.quietSeconds)) {
            output.Error("nothing came from the server for " +
                         std::to_string(options.quietSeconds) + " s");
            return 1;
        }
    }
}

int RunPlay(const PlayOptions& options) {
    ToolOutput output("tarvo play", options.output);
    RecordingRequest request;
    std::string error;
    if (!ReadRecordingRequest(options.request, &request, &error)) {
        output.Error(error);
        return 2;
    }
    if (!options.out.empty()) {
        if (const std::string problem = CheckWritable(options.out); !problem.empty()) {
            output.Error(problem);
            return 1;
        }
    }
    if (!options.saveInto.empty()) {
        if (const std::string problem = CheckVideo(options.saveInto); !problem.empty()) {
            output.Error(problem);
            return 1;
        }
    }
    WatchInterrupts();
    // The control says why a device did not open only to the debug output.
    const bool verbose = options.output.verbose;
    SetDebugOutputSink([verbose](std::string_view text) {
        NoteSoundDebugText(text);
        if (verbose) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            if (!text.empty() && text.back() != '\n') {
                std::fputc('\n', stderr);
            }
        }
    });
    const int status = PlayWithControl(options, request, output);
    SetDebugOutputSink({});
    std::error_code failed;
    if (!options.out.empty() &&
        std::filesystem::file_size(options.out, failed) <= kWavHeaderBytes && !failed) {
        std::filesystem::remove(options.out, failed);
        output.Status("no audio came: " + options.out + " removed");
    }
    return status;
}

void AddPlayCommand(CLI::App& app, int& exitStatus) {
    auto options = std::make_shared<PlayOptions>();
    CLI::App* play = app.add_subcommand(
        "play", "Play one camera's recorded audio from an HQM server, or write it to a WAV file.");
    AddRecordingRequestOptions(play, options->request, /*dateRequired=*/false);
    play->add_option("--out", options->out,
                     "write the audio to this WAV file instead of playing it");
    play->add_option("--save-into", options->saveInto,
                     "an AVI video file (of the same time range) into which the played audio is "
                     "merged when the server's data ends; the video stays as it was if that fails");
    play->add_option("--volume", options->volume,
                     "attenuation in hundredths of a decibel: -10000 (silent) to 0 (full)")
        ->check(CLI::Range(-10000, 0))
        ->capture_default_str();
    play->add_flag("--json", options->json,
                   "one JSON object a line on standard output: each event, recording and "
                   "playing time");
    play->add_option("--quiet-limit", options->quietSeconds,
                     "seconds without any word from the server before giving up")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    AddOutputOptions(play, options->output);
    play->footer(kPlayExamples);
    play->callback([options, &exitStatus] { exitStatus = RunPlay(*options); });
}

const CommandRegistration registration{"play", AddPlayCommand};

}  // namespace
