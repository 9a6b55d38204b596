// The demo's AVI step: a clip of the recording saved into a copy of a video file through
// the control. Only primaryEngine saves, and no path of the system opens, feeds or starts
// it, so the demo does that part itself at the C++ level, as an embedding application
// could: it opens the engine's device on the null backend, queues the recording's audio and
// starts playback; the saving is the control's own (SetAudioSave, WriteToAudioFile,
// StopWrtingAudioFile, and FinishWritingAudioFile when the merge is done).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/global_memory.h"
#include "common/pcm_format.h"
#include "control/tarvo_ctrl.h"
#include "demo_output_device.h"
#include "demo_process.h"
#include "demo_progress.h"
#include "demo_session.h"
#include "demo_wav_stats.h"
#include "talkback/audio_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kClipSeconds = 3.0;
// The engine plays 2000-byte blocks (125 ms); each fed frame is two of them.
constexpr int kBlockBytes = 2000;
constexpr size_t kFrameSamples = 2000;
// The frames are fed in MS ADPCM (code 1), as the demo server sends them.
constexpr int kFeedCode = 1;
constexpr auto kPlayMargin = std::chrono::seconds(5);
constexpr auto kMergeLimit = std::chrono::seconds(10);
constexpr int kToolSeconds = 20;
// What the merged file's audio must hold: most of the clip, and speech in much of it.
constexpr double kSavedShare = 0.9;
constexpr double kVoicedShare = 0.2;

SYSTEMTIME StartRecord(const DemoRecording& recording) {
    SYSTEMTIME start{};
    start.wYear = static_cast<WORD>(std::stoi(recording.date.substr(0, 4)));
    start.wMonth = static_cast<WORD>(std::stoi(recording.date.substr(4, 2)));
    start.wDay = static_cast<WORD>(std::stoi(recording.date.substr(6, 2)));
    start.wHour = static_cast<WORD>(std::stoi(recording.start.substr(0, 2)));
    start.wMinute = static_cast<WORD>(std::stoi(recording.start.substr(2, 2)));
    start.wSecond = static_cast<WORD>(std::stoi(recording.start.substr(4, 2)));
    return start;
}

SYSTEMTIME Later(const SYSTEMTIME& start, int64_t milliseconds) {
    FILETIME count = 0;
    SYSTEMTIME later = start;
    if (SystemTimeToFileTime(&start, &count)) {
        count += static_cast<FILETIME>(milliseconds) * kFileTimeUnitsPerMillisecond;
        FileTimeToSystemTime(&count, &later);
    }
    return later;
}

int64_t RecordMilliseconds(const SYSTEMTIME& time) {
    return ((time.wHour * 60 + time.wMinute) * 60 + time.wSecond) * 1000LL + time.wMilliseconds;
}

// Queues the clip in primaryEngine: each 2000 samples encoded as MS ADPCM (as the server
// sends them), then decoded by the engine's queue into blocks. Two blocks of silence follow,
// since an engine stops once two blocks or fewer wait. The number of blocks queued.
int QueueClip(CAudioPlayer& engine, const std::vector<int16_t>& clip, const SYSTEMTIME& start,
              std::string* error) {
    CAudioEncoder encoder;
    if (!encoder.SelectFormat(kFeedCode) || !encoder.SetSourceFormat(kPcmFormat)) {
        *error = "no MS ADPCM encoder";
        return 0;
    }
    int blocks = 0;
    for (size_t at = 0; at + kFrameSamples <= clip.size(); at += kFrameSamples) {
        BYTE* encoded = nullptr;
        DWORD length = 0;
        if (!encoder.Encode(reinterpret_cast<const BYTE*>(clip.data() + at),
                            static_cast<DWORD>(kFrameSamples * 2), &encoded, &length)) {
            *error = "encoding the clip failed";
            return 0;
        }
        engine.AddCompressed(encoded, length, Later(start, static_cast<int64_t>(at / 8)));
        ReleaseGlobalBuffer(encoded);
        blocks += static_cast<int>(kFrameSamples * 2 / kBlockBytes);
    }
    const SYSTEMTIME end = Later(start, static_cast<int64_t>(clip.size() / 8));
    engine.InsertSilence(16, 2 * kBlockBytes, end);
    return blocks;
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
    CAudioPlayer& engine = host.object->primaryEngine;
    const DemoRecording& recording = session.recordings.front();
    const std::string& avi = session.aviPath;
    const std::filesystem::path stem = std::filesystem::path(avi).replace_extension();
    // A merged file that is left over would block the merge, which never overwrites one.
    std::filesystem::remove(avi);
    std::filesystem::remove(stem.string() + "tmp.avi");
    std::filesystem::remove(stem.string() + ".aud");

    std::string output;
    const std::string clipSeconds = std::to_string(static_cast<int>(kClipSeconds));
    Say("ffmpeg makes the video file: " + clipSeconds + " s of test pattern, MJPEG, no audio");
    if (!RunTool(
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=160x120:rate=10", "-t", clipSeconds, "-c:v", "mjpeg", "-f", "avi", avi},
            kToolSeconds, session.workDir + "/ffmpeg.log", &output)) {
        return {false, output};
    }
    WavSamples wav;
    std::string error;
    if (!ReadWavSamples(recording.path, &wav, &error)) {
        return {false, error};
    }
    std::vector<int16_t> clip(
        wav.samples.begin(),
        wav.samples.begin() + static_cast<std::ptrdiff_t>(std::min(
                                  wav.samples.size(), static_cast<size_t>(kClipSeconds * 8000))));

    Say("no path of the system feeds primaryEngine, the engine that saves: the demo feeds it");
    Say("itself at the C++ level (its device opened on the null backend, the recording's");
    Say("first " + clipSeconds + " s queued); the saving and the merge are the control's own");
    DemoEvents& events = *host.events;
    events.writingFinished = false;
    {
        ScopedOutputDevice nullDevice(*host.object, SoundDeviceChoice::Null());
        engine.SetBlockSize(kBlockBytes);
        if (!engine.OpenDevice()) {
            return {false, "primaryEngine's device did not open on the null backend"};
        }
    }
    engine.SetDecodeType(kFeedCode);
    Say("SetAudioSave(TRUE), WriteToAudioFile(\"" + avi + "\")");
    control.SetAudioSave(TRUE);
    control.WriteToAudioFile(avi.c_str());
    const SYSTEMTIME start = StartRecord(recording);
    const int blocks = QueueClip(engine, clip, start, &error);
    if (blocks == 0) {
        engine.StopPlayback();
        return {false, error};
    }
    if (!engine.StartPlayback()) {
        engine.StopPlayback();
        return {false, "primaryEngine did not start playing"};
    }
    const int64_t first = RecordMilliseconds(start);
    DemoProgress progress("saving ", first, first + static_cast<int64_t>(kClipSeconds * 1000));
    const auto playDeadline = Clock::now() +
                              std::chrono::milliseconds(static_cast<int>(kClipSeconds * 1000)) +
                              kPlayMargin;
    while (engine.IsPlaying() && !DemoInterrupted() && Clock::now() < playDeadline) {
        host.Pump(50);
        SYSTEMTIME playing{};
        control.GetAudioPlayingTime(&playing, nullptr);
        progress.Show(playing.wYear == 0 ? -1 : RecordMilliseconds(playing), false);
    }
    SYSTEMTIME playing{};
    control.GetAudioPlayingTime(&playing, nullptr);
    progress.Show(playing.wYear == 0 ? -1 : RecordMilliseconds(playing), true);
    progress.Break();
    const bool playedOut = !engine.IsPlaying();

    Say("StopWrtingAudioFile(): the merge builds the new file and puts it in the video's place");
    control.StopWrtingAudioFile();
    const auto mergeDeadline = Clock::now() + kMergeLimit;
    while (!events.writingFinished && !DemoInterrupted() && Clock::now() < mergeDeadline) {
        host.Pump(50);
    }
    engine.StopPlayback();  // lets the null device go
    if (events.writingFinished) {
        Say(std::string("event: FinishWritingAudioFile(") +
            (events.writingResult ? "TRUE" : "FALSE") + ")  (from the control's writer thread)");
    }
    if (DemoInterrupted()) {
        return {false, "interrupted"};
    }
    if (!playedOut) {
        return {false, "primaryEngine did not play the clip out"};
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
    return {true, avi + ": " + DescribeLevel(stats) + " of the recording merged with ffmpeg's " +
                      video + " video (" + std::to_string(blocks) +
                      " blocks fed to primaryEngine at the C++ level)"};
}
