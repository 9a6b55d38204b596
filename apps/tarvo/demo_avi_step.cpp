// The demo's AVI step: a clip of the recording played from the server by remote playback
// and saved into a copy of a video file, as a host does it: WriteHQMAudioToFile names the
// video, HQMPlay asks for the clip's time range, and when the server's data ends the merge
// puts the played audio into the video (FinishWritingAudioFile reports it).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "demo_output_device.h"
#include "demo_process.h"
#include "demo_progress.h"
#include "demo_session.h"
#include "demo_wav_stats.h"
#include "recording_request.h"
#include "time_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClipSeconds = 3;
constexpr SHORT kCamera = 1;
// Playing takes the clip's length and the server's end-of-data lead in real time.
constexpr auto kPlayMargin = std::chrono::seconds(15);
constexpr auto kMergeLimit = std::chrono::seconds(10);
constexpr int kToolSeconds = 20;
// What the merged file's audio must hold: most of the clip, and speech in much of it.
constexpr double kSavedShare = 0.8;
constexpr double kVoicedShare = 0.2;

// "HHMMSS" `seconds` after the "HHMMSS" text `start` (within the day).
std::string ClockTextAfter(const std::string& start, int seconds) {
    const int at = std::stoi(start.substr(0, 2)) * 3600 + std::stoi(start.substr(2, 2)) * 60 +
                   std::stoi(start.substr(4, 2)) + seconds;
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d%02d", at / 3600 % 24, at / 60 % 60, at % 60);
    return text;
}

// A stream as ffprobe finds it in the file; rate and channels are an audio stream's.
struct ProbedStream {
    std::string type;
    std::string codec;
    int rate = 0;
    int channels = 0;
};

std::vector<ProbedStream> Probe(const std::string& path, const std::string& workDir) {
    std::string output;
    if (!RunTool({"ffprobe", "-v", "error", "-show_entries",
                  "stream=codec_type,codec_name,sample_rate,channels", "-of", "json", path},
                 kToolSeconds, workDir + "/ffprobe.log", &output)) {
        return {};
    }
    const nlohmann::json answer = nlohmann::json::parse(output, nullptr, false);
    std::vector<ProbedStream> streams;
    if (!answer.is_object() || !answer.contains("streams") || !answer["streams"].is_array()) {
        return streams;
    }
    for (const nlohmann::json& entry : answer["streams"]) {
        ProbedStream stream;
        stream.type = entry.value("codec_type", "");
        stream.codec = entry.value("codec_name", "");
        stream.rate = std::atoi(entry.value("sample_rate", "0").c_str());
        stream.channels = entry.value("channels", 0);
        streams.push_back(stream);
    }
    return streams;
}

}  // namespace

StepResult AviCopyStep(DemoSession& session) {
    DemoControl& host = *session.host;
    _DHQMAudio& control = *host.control;
    DemoEvents& events = *host.events;
    const DemoRecording& recording = session.recordings.front();
    const std::string& avi = session.aviPath;
    const std::filesystem::path stem = std::filesystem::path(avi).replace_extension();
    std::filesystem::remove(avi);
    std::filesystem::remove(stem.string() + ".aud");

    std::string output;
    const std::string clipSeconds = std::to_string(kClipSeconds);
    Say("ffmpeg makes the video file: " + clipSeconds + " s of test pattern, MJPEG, no audio");
    if (!RunTool(
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=160x120:rate=10", "-t", clipSeconds, "-c:v", "mjpeg", "-f", "avi", avi},
            kToolSeconds, session.workDir + "/ffmpeg.log", &output)) {
        return {false, output};
    }
    // The clip has been heard in the play step: this time it plays on the null device.
    ScopedOutputDevice nullDevice(*host.object, SoundDeviceChoice::Null());
    const std::string clipEnd = ClockTextAfter(recording.start, kClipSeconds);
    Say("WriteHQMAudioToFile(\"" + avi + "\"), then HQMConnect and HQMPlay(\"" + recording.date +
        "\", \"" + recording.start + "\", \"" + clipEnd + "\", camera 1)");
    events.ClearHQM();
    events.writingFinished = false;
    if (!control.WriteHQMAudioToFile(avi.c_str())) {
        return {false, "the side file beside " + avi + " cannot be written"};
    }
    control.HQMConnect(session.server.hqmHost.c_str(), session.user.c_str(),
                       session.password.c_str(), session.server.hqmPort);
    control.HQMPlay(recording.date.c_str(), recording.start.c_str(), clipEnd.c_str(), kCamera, 0,
                    HQMAccessSetting());
    const int64_t first = DayMilliseconds(recording.date + recording.start);
    DemoProgress progress("saving ", first, first + kClipSeconds * 1000);
    const auto playDeadline = Clock::now() + std::chrono::seconds(kClipSeconds) + kPlayMargin;
    int64_t lastAt = -1;
    while (!events.ended && !events.failed && !DemoInterrupted() && Clock::now() < playDeadline) {
        host.Pump(50);
        lastAt = std::max(lastAt, DayMilliseconds(control.GetHQMAudioTime()));
        progress.Show(lastAt, false);
    }
    progress.Show(lastAt, true);
    progress.Break();
    Say("end of data: remote playback stops, and the merge puts the saved audio into the video");
    const auto mergeDeadline = Clock::now() + kMergeLimit;
    while (events.ended && !events.writingFinished && !DemoInterrupted() &&
           Clock::now() < mergeDeadline) {
        host.Pump(50);
    }
    const bool ended = events.ended;
    control.HQMDisconnect();
    host.Pump(0);
    if (events.writingFinished) {
        Say(std::string("event: FinishWritingAudioFile(") +
            (events.writingResult ? "TRUE" : "FALSE") + ")  (from the control's writer thread)");
    }
    if (DemoInterrupted()) {
        return {false, "interrupted"};
    }
    if (!ended) {
        return {false, events.failed ? "the HQM link failed (HQMEvent 2)"
                                     : "no end of data came from the server"};
    }
    if (!events.writingFinished || !events.writingResult) {
        return {false, events.writingFinished ? "the merge failed (FinishWritingAudioFile FALSE)"
                                              : "the merge did not finish within 10 s"};
    }

    // ffprobe, an independent reader, says what the file now holds; ffmpeg takes the audio
    // back out so that its length and level can be told.
    bool audio = false;
    std::string video;
    for (const ProbedStream& stream : Probe(avi, session.workDir)) {
        if (stream.type == "audio") {
            Say("ffprobe: audio stream, " + stream.codec + ", " + std::to_string(stream.rate) +
                " Hz, " + std::to_string(stream.channels) + " channel");
            audio = audio ||
                    (stream.codec == "pcm_s16le" && stream.rate == 8000 && stream.channels == 1);
        } else {
            Say("ffprobe: " + stream.type + " stream, " + stream.codec);
            video = stream.type == "video" ? stream.codec : video;
        }
    }
    if (!audio || video.empty()) {
        return {false, avi + " lacks the recorded audio or the video (see ffprobe above)"};
    }
    const std::string extracted = session.workDir + "/clip-audio.wav";
    WavSamples wav;
    std::string error;
    if (!RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", avi, "-map", "0:a", "-c:a",
                  "pcm_s16le", extracted},
                 kToolSeconds, session.workDir + "/ffmpeg-audio.log", &output) ||
        !ReadWavSamples(extracted, &wav, &error)) {
        return {false, "ffmpeg cannot read the audio of " + avi + " back"};
    }
    const WavStats stats = MeasureWav(wav);
    Say("its audio, read back by ffmpeg: " + DescribeLevel(stats));
    if (stats.seconds < kSavedShare * kClipSeconds || stats.voicedShare < kVoicedShare) {
        return {false, avi + " holds too little of the clip: " + DescribeLevel(stats)};
    }
    return {true, avi + ": " + DescribeLevel(stats) +
                      " of the recording, played from the server, " + "merged with ffmpeg's " +
                      video + " video"};
}
