// The demo's HQM steps, made as a host of the control makes them: connect and list the
// recordings of a day, then play one of them to the speaker or into a WAV file.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "demo_output_device.h"
#include "demo_process.h"
#include "demo_progress.h"
#include "demo_session.h"
#include "demo_wav_stats.h"
#include "recording_request.h"

namespace {

using Clock = std::chrono::steady_clock;

// Any server version setting above 6100 lets the control's HQM link run.
constexpr LONG kServerVersionSetting = 7000;
constexpr SHORT kCamera = 1;
// The server answers a play request at once.
constexpr auto kListLimit = std::chrono::seconds(10);
// Playing takes the recording's length and the server's end-of-data lead (2.5 s) in real
// time; beyond this much more, something went wrong.
constexpr auto kPlayMargin = std::chrono::seconds(15);
// What reaches the WAV file must hold most of the recording, and speech in most of it.
constexpr double kPlayedShare = 0.8;
constexpr double kVoicedShare = 0.2;

// Why the HQM link gave up, from the events.
std::string LinkTrouble(const DemoEvents& events) {
    if (events.tooManyUsers) {
        return "the server refused the login: too many users";
    }
    if (events.failed) {
        return "the HQM link failed (HQMEvent 2)";
    }
    return "";
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

}  // namespace

StepResult ConnectAndListStep(DemoSession& session) {
    DemoControl& host = *session.host;
    _DHQMAudio& control = *host.control;
    DemoEvents& events = *host.events;
    const DemoRecording& first = session.recordings.front();
    // Listing plays nothing: the audio the server streams for the request goes nowhere.
    ScopedOutputDevice output(*host.object, SoundDeviceChoice::Null());

    control.SetSVRVer(kServerVersionSetting);
    Say("HQMConnect(\"" + session.server.hqmHost + "\", \"" + session.user + "\", <password>, " +
        std::to_string(session.server.hqmPort) + ")");
    control.HQMConnect(session.server.hqmHost.c_str(), session.user.c_str(),
                       session.password.c_str(), session.server.hqmPort);
    Say("HQMPlay(\"" + first.date + "\", \"000000\", \"235959\", camera 1): the reply is the list");
    events.ClearHQM();
    if (control.HQMPlay(first.date.c_str(), "000000", "235959", kCamera, 0, HQMAccessSetting()) !=
        0) {
        control.HQMDisconnect();
        return {false, "the control refused the play request: check TARVO_HQM_ACCESS"};
    }
    const auto deadline = Clock::now() + kListLimit;
    while (!events.listed && !events.noRecordings && LinkTrouble(events).empty() &&
           !DemoInterrupted() && Clock::now() < deadline) {
        host.Pump(50);
    }
    std::string trouble = LinkTrouble(events);
    if (events.listed) {
        const LONG count = control.GetHQMAudioCount();
        for (LONG i = 0; i < count; ++i) {
            Say("recording " + std::to_string(i) + ": " +
                ShowTimeText(control.GetHQMAudioStartTime(i)) + " - " +
                ShowTimeText(control.GetHQMAudioEndTime(i)));
        }
        if (count > 0) {
            const std::string end = control.GetHQMAudioEndTime(0);
            session.playEnd = end.size() >= 14 ? end.substr(8, 6) : "";
        }
    }
    control.HQMDisconnect();
    host.Pump(0);

    if (DemoInterrupted()) {
        return {false, "interrupted"};
    }
    if (!events.listed) {
        return {false, events.noRecordings ? "the server listed no recordings"
                       : !trouble.empty()  ? trouble
                                           : "no list from the server within 10 s"};
    }
    const size_t expected = session.recordings.size();
    if (static_cast<size_t>(events.recordingCount) != expected || session.playEnd.empty()) {
        return {false, "the server listed " + std::to_string(events.recordingCount) +
                           " recordings, not " + std::to_string(expected)};
    }
    return {true, "logged in as " + session.user + " and listed " + std::to_string(expected) +
                      " recordings of camera 1 on " +
                      ShowTimeText(first.date + "000000").substr(0, 10)};
}

StepResult PlayStep(DemoSession& session) {
    DemoControl& host = *session.host;
    _DHQMAudio& control = *host.control;
    DemoEvents& events = *host.events;
    const DemoRecording& recording = session.recordings.front();
    std::optional<ScopedOutputDevice> output;
    if (!session.playbackWav.empty()) {
        std::filesystem::remove(session.playbackWav);
        output.emplace(*host.object, SoundDeviceChoice::Wav(session.playbackWav));
    }

    Say("HQMConnect, then HQMPlay(\"" + recording.date + "\", \"" + recording.start + "\", \"" +
        session.playEnd + "\", camera 1): recording 0, to " + session.playTarget);
    events.ClearHQM();
    control.HQMConnect(session.server.hqmHost.c_str(), session.user.c_str(),
                       session.password.c_str(), session.server.hqmPort);
    control.HQMPlay(recording.date.c_str(), recording.start.c_str(), session.playEnd.c_str(),
                    kCamera, 0, HQMAccessSetting());

    const int64_t first = DayMilliseconds(recording.date + recording.start);
    const int64_t last = first + static_cast<int64_t>(recording.seconds * 1000);
    DemoProgress progress("playing", first, last);
    const auto deadline = Clock::now() + std::chrono::milliseconds(last - first) + kPlayMargin;
    int64_t lastAt = -1;
    while (!events.ended && LinkTrouble(events).empty() && !DemoInterrupted() &&
           Clock::now() < deadline) {
        host.Pump(50);
        // The playing time: the time stamp of the block the engine took last ("0" before).
        lastAt = std::max(lastAt, DayMilliseconds(control.GetHQMAudioTime()));
        progress.Show(lastAt, false);
    }
    progress.Show(lastAt, true);
    progress.Break();
    const bool ended = events.ended;
    const bool started = events.started;
    const std::string trouble = LinkTrouble(events);
    // Releases the engine's device, which finishes the WAV file.
    control.HQMDisconnect();
    host.Pump(0);
    output.reset();

    if (DemoInterrupted()) {
        return {false, "interrupted"};
    }
    if (!ended) {
        return {false, !trouble.empty() ? trouble
                       : started        ? "no end of data came from the server"
                                        : "playback never started"};
    }
    const std::string played = "recording 0 (" + Seconds(recording.seconds) + ")";
    if (session.playbackWav.empty()) {
        return {true,
                played + " played to " + session.playTarget + ", up to " + ShowDayClock(lastAt)};
    }
    WavSamples wav;
    std::string error;
    if (!ReadWavSamples(session.playbackWav, &wav, &error)) {
        return {false, error};
    }
    const WavStats stats = MeasureWav(wav);
    Say(session.playbackWav + ": " + DescribeLevel(stats) + ", speech in " +
        std::to_string(static_cast<int>(stats.voicedShare * 100 + 0.5)) + "% of it");
    if (stats.seconds < kPlayedShare * recording.seconds || stats.voicedShare < kVoicedShare) {
        return {false, "the played audio in " + session.playbackWav + " is short or silent: " +
                           DescribeLevel(stats) + WmaNote(session.settings.codec)};
    }
    return {true, played + " played into " + session.playbackWav + ": " + DescribeLevel(stats)};
}
