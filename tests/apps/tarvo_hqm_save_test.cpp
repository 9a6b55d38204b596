// Remote playback's own volume, saving and playing time, scripted through tarvo host against
// tarvo-server as a host would: the audio played from the server merged into an MJPEG video
// made by ffmpeg (checked with ffprobe and ffmpeg), and the volume measured on what the
// wav: device received.

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Both sides must use the same value: the servers get it through TARVO_PASSWORD, the host as an
// argument of HQMConnect.
constexpr const char* kPassword = "s4ve-test";

// A file that cannot be opened gives an empty string rather than an error, so WavSamples then
// finds no samples and the size or level checks of the tests fail.
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Returns standard output alone and drops the exit status; a command that fails shows up as empty
// or short output, which the comparison in the calling test catches.
std::string RunCommand(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
            output.append(chunk, n);
        }
        pclose(pipe);
    }
    return output;
}

// The samples of a 16-bit mono PCM WAV file's data chunk.
std::vector<int16_t> WavSamples(const fs::path& path) {
    const std::string bytes = ReadFile(path);
    // The chunks start after the 12 bytes of "RIFF", the file size and "WAVE". The condition keeps
    // the 8-byte header of the next chunk inside the file, so a truncated file ends the walk.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            // The length is cut to the bytes really present, since a header may state more than
            // was written, and an odd byte is dropped: a stated 1000 with 301 bytes left gives 150
            // samples.
            std::vector<int16_t> samples(std::min<size_t>(size, bytes.size() - at - 8) / 2);
            std::memcpy(samples.data(), bytes.data() + at + 8, samples.size() * 2);
            return samples;
        }
        // RIFF pads chunks to an even length without counting the padding in the size, so a chunk
        // of 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return {};
}

// No samples count as level 0 instead of dividing by zero, so a missing recording fails the checks
// for a level above 100.
double Rms(const std::vector<int16_t>& samples) {
    double sum = 0;
    for (const int16_t s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

// The per-frame hashes of a file's video packets, copied out as ffmpeg reads them.
std::vector<std::string> VideoPacketHashes(const fs::path& file) {
    std::vector<std::string> hashes;
    // With -c copy the packets are hashed as stored, not decoded, so even a visually identical
    // re-encoding would change the hashes.
    std::stringstream lines(RunCommand("ffmpeg -v error -i '" + file.string() +
                                       "' -map 0:v -c copy -f framemd5 - 2>/dev/null"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') {
            // Only the last field, the hash, is kept. Timestamps may therefore differ between two
            // files, while the number, order and bytes of the frames must agree.
            hashes.push_back(line.substr(line.rfind(',') + 1));
        }
    }
    return hashes;
}

// One tarvo host, its events read as JSON lines.
class Host {
  public:
    explicit Host(const fs::path& played) : process(kTarvoProgram, {"host"}, Options(played)) {}

    // Sends one request and blocks until its answer, which is returned whole so that callers can
    // pick "result" or "out". If the host's output ends first, the answer is null, and its
    // "result" equals neither 0 nor true nor false, so the comparisons in the tests fail.
    Json Call(const std::string& name, Json args) {
        process.Send(Json{{"id", ++lastId}, {"call", name}, {"args", std::move(args)}}.dump());
        return Answer(lastId);
    }

    // The answer to request `id`, keeping the events that come before it.
    Json Answer(int id) {
        while (const auto line = process.ReadLine()) {
            // Parsing without exceptions turns a line that is not JSON into a discarded value, for
            // which contains() is false, so such lines are skipped.
            Json message = Json::parse(*line, nullptr, false);
            if (message.contains("id") && message["id"] == id) {
                return message;
            }
            if (message.contains("event")) {
                events.push_back(message);
            }
        }
        return Json();
    }

    // The next event named `name` (with first argument `first` when given), in the order
    // the host wrote them.
    Json WaitForEvent(const std::string& name, Json first = nullptr) {
        // The position survives the reads below, so each stored event is checked once and only new
        // ones are looked at after a line arrives.
        for (size_t seen = 0;;) {
            for (; seen < events.size(); ++seen) {
                const Json& event = events[seen];
                if (event["event"] == name && (first.is_null() || event["args"][0] == first)) {
                    // Copied first, because the erase below destroys the element that the
                    // reference points to.
                    Json found = event;
                    // The events before the found one go too. Tests must therefore wait in the
                    // order the host writes: with 12 and then 13 stored, waiting for 13 also
                    // discards 12, and a later wait for 12 would not find it.
                    events.erase(events.begin(), events.begin() + seen + 1);
                    return found;
                }
            }
            const auto line = process.ReadLine();
            if (!line) {
                return Json();
            }
            Json message = Json::parse(*line, nullptr, false);
            if (message.contains("event")) {
                events.push_back(message);
            }
        }
    }

    // Milliseconds into the minute of the block remote playback took last.
    int PlayingMilliseconds() {
        const Json start = Call("GetHQMAudioPlayingTime", Json::array())["out"]["tmStartTime"];
        return start["second"].get<int>() * 1000 + start["milliseconds"].get<int>();
    }

    // The tests read the WAV file only after this returns, when the host has exited and writes no
    // more to it.
    int Quit() {
        process.Send(R"({"quit":true})");
        return process.Wait();
    }

    ChildProcess process;

  private:
    // Static because it runs while process is being constructed, before the members declared after
    // it exist.
    static ChildOptions Options(const fs::path& played) {
        ChildOptions options;
        options.pipeInput = true;
        // Kept out of the host's environment, so that the login rests on the password passed to
        // HQMConnect.
        options.unset = {"TARVO_PASSWORD"};
        options.env = {"TARVO_AUDIO_OUT=wav:" + played.string()};
        return options;
    }

    int lastId = 0;
    std::vector<Json> events;
};

class TarvoHqmSaveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // folders.
        folder = fs::temp_directory_path() /
                 ("tarvo_hqm_save_test_" + std::to_string(getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder / "rec");
        const fs::path spoken = folder / "spoken.wav";
        // The file name carries the start, 2024-02-29 10:15:00, that the play requests ask for.
        // Speech is resampled to 8000 Hz, 16-bit mono, which is why the tests count 8000 samples,
        // or 16000 bytes, as one second.
        const std::string speech =
            "espeak-ng -w '" + spoken.string() +
            "' 'The audio of camera one goes into the video of camera one.' && sox '" +
            spoken.string() + "' -r 8000 -b 16 -c 1 '" +
            (folder / "rec" / "20240229-101500.wav").string() + "'";
        ASSERT_EQ(std::system(speech.c_str()), 0) << speech;
    }
    void TearDown() override { fs::remove_all(folder); }

    ServerChild StartServer() {
        ChildOptions options;
        options.env = {std::string("TARVO_PASSWORD=") + kPassword};
        return ServerChild({"--codec", "1", "--recordings", (folder / "rec").string()}, options);
    }

    // Logs in and plays the recording to its end-of-data event.
    static void PlayToEnd(Host& host, const ServerChild& server) {
        ASSERT_EQ(host.Call("SetSVRVer", {7000})["result"], 0);
        ASSERT_EQ(host.Call("HQMConnect", {"127.0.0.1", "admin", kPassword, server.port})["result"],
                  0);
        ASSERT_EQ(host.Call("HQMPlay", {"20240229", "101500", "101600", 1, 0, 7000})["result"], 0);
        ASSERT_FALSE(host.WaitForEvent("HQMEvent", 13).is_null()) << "no end of data";
    }

    fs::path folder;
};

TEST_F(TarvoHqmSaveTest, PlayedAudioIsMergedIntoTheVideoAndTheVideoIsKept) {
    const fs::path video = folder / "cam01.avi";
    const std::string make =
        "ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -t 4 -c:v mjpeg -q:v 8 '" +
        video.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // Taken before playback, because the merge changes this same file in place. 4 s at 10 frames
    // per second make the 40 packets.
    const std::vector<std::string> originalFrames = VideoPacketHashes(video);
    ASSERT_EQ(originalFrames.size(), 40u);

    ServerChild server = StartServer();
    const fs::path played = folder / "played.wav";
    Host host(played);
    // Requested before connecting, so that saving covers the audio from its first block.
    EXPECT_EQ(host.Call("WriteHQMAudioToFile", {video.string()})["result"], true);
    PlayToEnd(host, server);
    // This relies on the event following the end of data: PlayToEnd's wait would have discarded it
    // had it come earlier. Waiting here also ensures the video is not examined before the merge is
    // reported done.
    const Json finished = host.WaitForEvent("FinishWritingAudioFile");
    ASSERT_FALSE(finished.is_null());
    EXPECT_EQ(finished["args"][0], true);

    // The playing time: the last block's stamp, within the recording, and 23 ms after it.
    const Json time = host.Call("GetHQMAudioPlayingTime", Json::array());
    const Json& start = time["out"]["tmStartTime"];
    const Json& end = time["out"]["tmEndTime"];
    EXPECT_EQ(start["year"], 2024);
    EXPECT_EQ(start["hour"], 10);
    EXPECT_EQ(start["minute"], 15);
    const int startMs = start["second"].get<int>() * 1000 + start["milliseconds"].get<int>();
    // Seconds are included so that a block may cross a second: 3.980 to 4.003 gives 4003 - 3980 =
    // 23.
    const int endMs = end["second"].get<int>() * 1000 + end["milliseconds"].get<int>();
    EXPECT_EQ(endMs - startMs, 23);
    EXPECT_EQ(host.Quit(), 0);

    // The side file is gone; the video holds the audio, then every frame it had.
    EXPECT_FALSE(fs::exists(folder / "cam01.aud"));
    // One line is printed per stream in stream order, so the expected text also fixes the audio as
    // the first stream.
    const std::string streams = RunCommand(
        "ffprobe -v error -show_entries stream=codec_type,codec_name,"
        "sample_rate -of csv=p=0 '" +
        video.string() + "'");
    EXPECT_EQ(streams, "pcm_s16le,audio,8000\nmjpeg,video\n");
    EXPECT_EQ(VideoPacketHashes(video), originalFrames);

    // The merged audio is, sample for sample, what the engine gave the device from the first
    // block on; the device was released before it played the last block it was given.
    const fs::path merged = folder / "merged.raw";
    // Raw s16le has no header, so the bytes can be compared directly with the samples from the WAV
    // file.
    ASSERT_EQ(std::system(("ffmpeg -v error -i '" + video.string() + "' -map 0:a -f s16le '" +
                           merged.string() + "'")
                              .c_str()),
              0);
    const std::string mergedBytes = ReadFile(merged);
    const std::vector<int16_t> device = WavSamples(played);
    const std::string deviceBytes(reinterpret_cast<const char*>(device.data()), device.size() * 2);
    // Over one second of audio is required; with an empty side the common length would be 0 and
    // the comparison below would pass without testing anything.
    ASSERT_GT(deviceBytes.size(), 8000u * 2);
    const size_t common = std::min(mergedBytes.size(), deviceBytes.size());
    EXPECT_EQ(mergedBytes.compare(0, common, deviceBytes, 0, common), 0)
        << "the merged audio is not what the device played";
    // The merged audio may run past the device's by at most 2000 bytes, which is 1000 samples or
    // 125 ms, and must not be shorter.
    EXPECT_LE(mergedBytes.size(), deviceBytes.size() + 2000);
    EXPECT_GE(mergedBytes.size(), deviceBytes.size());
}

TEST_F(TarvoHqmSaveTest, VolumeSetBeforeConnectingHoldsForEveryLaterConnection) {
    ServerChild server = StartServer();
    // The same recording at full volume and at -6 dB; the attenuated host connects twice,
    // so the second device it opens must still take the volume.
    const fs::path full = folder / "full.wav";
    const fs::path quiet = folder / "quiet.wav";
    Host fullHost(full);
    Host quietHost(quiet);
    // Volume is in hundredths of a decibel, so -600 is -6 dB.
    EXPECT_EQ(quietHost.Call("SetHQMAudioVolume", {-600})["result"], true);
    // One step beyond either end of the range -10000 to 0 is refused, and the level measured below
    // shows that the refused values leave -600 in force.
    EXPECT_EQ(quietHost.Call("SetHQMAudioVolume", {-10001})["result"], false);
    EXPECT_EQ(quietHost.Call("SetHQMAudioVolume", {1})["result"], false);
    PlayToEnd(fullHost, server);
    PlayToEnd(quietHost, server);
    EXPECT_EQ(quietHost.Call("HQMDisconnect", Json::array())["result"], 0);
    PlayToEnd(quietHost, server);
    EXPECT_EQ(fullHost.Quit(), 0);
    EXPECT_EQ(quietHost.Quit(), 0);

    const double fullLevel = Rms(WavSamples(full));
    const double quietLevel = Rms(WavSamples(quiet));
    // Rules out a silent reference, which would also make the ratio below a division by zero.
    ASSERT_GT(fullLevel, 100);
    // -6 dB is a factor of 0.501 in amplitude.
    EXPECT_NEAR(quietLevel / fullLevel, 0.501, 0.03) << quietLevel << " / " << fullLevel;
}

TEST_F(TarvoHqmSaveTest, VolumeSetDuringPlaybackChangesWhatFollows) {
    ServerChild server = StartServer();
    const fs::path played = folder / "played.wav";
    Host host(played);
    ASSERT_EQ(host.Call("SetSVRVer", {7000})["result"], 0);
    ASSERT_EQ(host.Call("HQMConnect", {"127.0.0.1", "admin", kPassword, server.port})["result"], 0);
    ASSERT_EQ(host.Call("HQMPlay", {"20240229", "101500", "101600", 1, 0, 7000})["result"], 0);
    ASSERT_FALSE(host.WaitForEvent("HQMEvent", 12).is_null());
    // 1.5 s into the recording (it starts at 10:15:00), the volume drops to -100 dB.
    for (int tries = 0; host.PlayingMilliseconds() < 1500 && tries < 2000; ++tries) {
        usleep(10'000);
    }
    // -100 dB is a factor of 0.00001: even a full-scale sample of 32767 becomes about 0.33, below
    // one step of 16-bit audio.
    EXPECT_EQ(host.Call("SetHQMAudioVolume", {-10000})["result"], true);
    ASSERT_FALSE(host.WaitForEvent("HQMEvent", 13).is_null());
    EXPECT_EQ(host.Quit(), 0);

    // The first second played at full volume, the last one (after the change) silent.
    const std::vector<int16_t> samples = WavSamples(played);
    // At least 2.5 s, or 20000 samples, are needed so that the last second starts no earlier than
    // sample 12000, the 1.5 s mark, and the first second ends well before it.
    ASSERT_GE(samples.size(), 2u * 8000 + 4000);
    const std::vector<int16_t> first(samples.begin(), samples.begin() + 8000);
    const std::vector<int16_t> last(samples.end() - 8000, samples.end());
    EXPECT_GT(Rms(first), 100);
    EXPECT_LT(Rms(last), 1.0);
}

// tarvo play's --save-into and --volume, as a user runs them.
class TarvoPlaySaveTest : public TarvoHqmSaveTest {
  protected:
    // The password travels in the environment, since PlayArgs puts none on the command line.
    ChildOptions PlayOptions() {
        ChildOptions options;
        options.env = {std::string("TARVO_PASSWORD=") + kPassword};
        return options;
    }
    // Every run in a test writes the same played.wav; the extra arguments go last.
    std::vector<std::string> PlayArgs(const ServerChild& server, std::vector<std::string> more) {
        std::vector<std::string> args = {"play",
                                         "--server",
                                         server.Address(),
                                         "--date",
                                         "20240229",
                                         "--from",
                                         "10:15",
                                         "--to",
                                         "10:16",
                                         "--out",
                                         (folder / "played.wav").string()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

TEST_F(TarvoPlaySaveTest, SaveIntoMergesThePlayedAudioAndSaysSo) {
    const fs::path video = folder / "cam01.avi";
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -t 4 "
                           "-c:v mjpeg '" +
                           video.string() + "'")
                              .c_str()),
              0);
    ServerChild server = StartServer();
    ChildProcess play(kTarvoProgram, PlayArgs(server, {"--save-into", video.string()}),
                      PlayOptions());
    ASSERT_EQ(play.Wait(), 0) << play.Errors();
    EXPECT_NE(play.Errors().find("the played audio is saved into " + video.string()),
              std::string::npos)
        << play.Errors();
    EXPECT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" +
                         video.string() + "'"),
              "audio\nvideo\n");
}

TEST_F(TarvoPlaySaveTest, AVideoThatIsNotThereFailsBeforeAnythingPlays) {
    ServerChild server = StartServer();
    // The parent folder is absent too, so nothing could be created at this path.
    const fs::path missing = folder / "none" / "cam01.avi";
    ChildProcess play(kTarvoProgram, PlayArgs(server, {"--save-into", missing.string()}),
                      PlayOptions());
    EXPECT_EQ(play.Wait(), 1);
    EXPECT_NE(play.Errors().find("cannot save into " + missing.string()), std::string::npos)
        << play.Errors();
    // No output file shows that the run stopped before the audio device was opened.
    EXPECT_FALSE(fs::exists(folder / "played.wav"));
}

TEST_F(TarvoPlaySaveTest, VolumeAttenuatesWhatPlays) {
    ServerChild server = StartServer();
    ChildProcess full(kTarvoProgram, PlayArgs(server, {}), PlayOptions());
    ASSERT_EQ(full.Wait(), 0) << full.Errors();
    // Measured before the second run, which writes to the same file.
    const double fullLevel = Rms(WavSamples(folder / "played.wav"));
    ChildProcess quiet(kTarvoProgram, PlayArgs(server, {"--volume", "-1200"}), PlayOptions());
    ASSERT_EQ(quiet.Wait(), 0) << quiet.Errors();
    const double quietLevel = Rms(WavSamples(folder / "played.wav"));
    ASSERT_GT(fullLevel, 100);
    // -12 dB is a factor of 0.251 in amplitude.
    EXPECT_NEAR(quietLevel / fullLevel, 0.251, 0.02) << quietLevel << " / " << fullLevel;
    // A volume above 0 exits with 2, distinct from the 1 of a video that cannot be saved into.
    ChildProcess wrong(kTarvoProgram, PlayArgs(server, {"--volume", "3"}), PlayOptions());
    EXPECT_EQ(wrong.Wait(), 2);
}

}  // namespace
