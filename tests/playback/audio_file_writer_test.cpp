// Saving an engine's played audio into a video file: the side file the refills append to,
// the merge thread, and what each of them leaves on disk. The engine plays on the `null`
// backend in real time (2000-byte blocks of 125 ms); each block queued is MS ADPCM that
// decodes to 1000 samples of one known value, so the merged audio shows which blocks were
// saved and in which order. Input videos are made by the ffmpeg CLI and the merged files
// read back by ffmpeg and ffprobe.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "playback/audio_player.h"
#include "playback/avi_merge.h"
#include "tests/platform/avifile/test_files.h"
#include "tests/playback/known_blocks.h"

using namespace avi_test;

namespace {

using namespace std::chrono_literals;

using namespace known_blocks;

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool Signalled(CEvent& event, DWORD milliseconds) {
    return WaitForSingleObject(&event, milliseconds) == WAIT_OBJECT_0;
}

class AudioFileWriterTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        video = dir / "cam01.avi";
    }

    void MakeVideo() {
        ASSERT_TRUE(MakeFfmpegAvi(video, "mjpeg", 0.5));
        original = ReadBytes(video);
        videoPackets = PacketList(video, "v");
        ASSERT_FALSE(videoPackets.empty());
    }

    // Queues `count` blocks, plays until the queue runs dry and returns. The prefill and
    // every refill while more than two blocks wait take one block each: all but the last
    // two are played and saved.
    void PlayBlocks(CAudioPlayer& player, int count) {
        player.SetDevice(SoundDeviceChoice::Null());
        player.SetBlockSize(kBlockSize);
        ASSERT_TRUE(player.OpenDevice());
        player.SetDecodeType(1);
        for (int i = 0; i < count; ++i) {
            const Bytes frame = OneBlockFrame(ValueOfBlock(i));
            player.AddCompressed(frame.data(), static_cast<DWORD>(frame.size()), SYSTEMTIME{});
        }
        ASSERT_EQ(player.QueueCount(), count);
        ASSERT_TRUE(player.StartPlayback());
        ASSERT_TRUE(WaitUntil([&] { return !player.IsPlaying(); }));
    }

    void ExpectMerged(const Bytes& audio) {
        EXPECT_EQ(StreamList(video), "pcm_s16le,audio\nmjpeg,video\n");
        EXPECT_EQ(ExtractPackets(video, "a", "s16le", dir), audio);
        EXPECT_EQ(PacketList(video, "v"), videoPackets);
        EXPECT_EQ(dir.Names(), std::set<std::string>{"cam01.avi"});  // side file gone
    }

    TempDir dir;
    std::string video;
    Bytes original;
    std::string videoPackets;
};

TEST_F(AudioFileWriterTest, PlayedBlocksLandInTheMergedAudioStreamByteForByte) {
    MakeVideo();
    CAudioPlayer player;
    ASSERT_TRUE(player.OpenAudioFile(video));
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"cam01.avi", "cam01.aud"}));
    PlayBlocks(player, 6);

    ASSERT_TRUE(player.StopWritingAndMerge());
    EXPECT_FALSE(player.StopWritingAndMerge());  // one merge per file written
    ASSERT_TRUE(Signalled(player.mergeDoneEvent, 10000));
    EXPECT_FALSE(Signalled(player.mergeFailedEvent, 0));
    ExpectMerged(BlockBytes(0, 4));
}

TEST_F(AudioFileWriterTest, StoppingPlaybackMergesAndDestructionWaitsForTheMerge) {
    MakeVideo();
    {
        CAudioPlayer player;
        ASSERT_TRUE(player.OpenAudioFile(video));
        PlayBlocks(player, 5);
        ASSERT_TRUE(player.StopPlayback());  // starts the merge; destruction waits for it
    }
    ExpectMerged(BlockBytes(0, 3));
}

TEST_F(AudioFileWriterTest, ANewFileWaitsForTheMergeOfThePreviousOne) {
    MakeVideo();
    CAudioPlayer player;
    ASSERT_TRUE(player.OpenAudioFile(video));
    ASSERT_TRUE(player.StopWritingAndMerge());
    // The merge reads the names and the side file that the new file replaces.
    ASSERT_TRUE(player.OpenAudioFile(dir / "cam02.avi"));
    EXPECT_TRUE(Signalled(player.mergeDoneEvent, 0));
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"cam01.avi", "cam02.aud"}));
    EXPECT_EQ(ExtractPackets(video, "a", "s16le", dir), Bytes{});  // nothing was played
    EXPECT_EQ(PacketList(video, "v"), videoPackets);
}

// A merge that cannot be completed reports failure and leaves the video and the side file
// exactly as they were.
struct FailureCase {
    const char* name;
    bool videoExists;
    Bytes videoBytes;  // written as the video file when not empty
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class AudioFileWriterFailure : public AudioFileWriterTest,
                               public testing::WithParamInterface<FailureCase> {};

TEST_P(AudioFileWriterFailure, ReportsItAndLeavesTheFilesAsTheyWere) {
    const FailureCase& c = GetParam();
    if (c.videoExists && c.videoBytes.empty()) {
        MakeVideo();
        WriteBytes(MergedFilePathFor(video), Bytes{1, 2, 3});  // the new file's name is taken
    } else if (c.videoExists) {
        WriteBytes(video, c.videoBytes);
    }
    const Bytes before = ReadBytes(video);
    const std::set<std::string> namesBefore = dir.Names();
    CAudioPlayer player;
    ASSERT_TRUE(player.OpenAudioFile(video));
    PlayBlocks(player, 4);
    ASSERT_TRUE(player.StopWritingAndMerge());
    ASSERT_TRUE(Signalled(player.mergeFailedEvent, 10000));
    EXPECT_FALSE(Signalled(player.mergeDoneEvent, 0));
    EXPECT_EQ(ReadBytes(video), before);
    std::set<std::string> names = namesBefore;
    names.insert("cam01.aud");
    EXPECT_EQ(dir.Names(), names);
    EXPECT_EQ(ReadBytes(dir / "cam01.aud"), BlockBytes(0, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioFileWriterFailure,
    testing::Values(FailureCase{"NoVideoFile", false, {}},
                    FailureCase{"NotAnAviFile", true, PatternBytes(5000, 3)},
                    FailureCase{"TruncatedRiff", true, Bytes{'R', 'I', 'F', 'F', 0xFF, 0, 0, 0}},
                    FailureCase{"MergedNameTaken", true, {}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(AudioFileWriterTest, FilesThatCannotBeOpenedLeaveSavingAsItWas) {
    MakeVideo();
    CAudioPlayer player;
    EXPECT_FALSE(player.OpenAudioFile(""));
    EXPECT_FALSE(player.OpenAudioFile(dir / "missing/cam01.avi"));
    // A video named like a side file is not truncated by its own side file.
    const std::string audNamed = dir / "cam03.aud";
    WriteBytes(audNamed, Bytes{9, 8, 7});
    EXPECT_FALSE(player.OpenAudioFile(audNamed));
    EXPECT_EQ(ReadBytes(audNamed), (Bytes{9, 8, 7}));
    // Saving stayed off, so stopping starts no merge.
    EXPECT_FALSE(player.StopWritingAndMerge());
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"cam01.avi", "cam03.aud"}));
    EXPECT_EQ(ReadBytes(video), original);
}

TEST_F(AudioFileWriterTest, SavingSwitchedByHand) {
    MakeVideo();
    CAudioPlayer player;
    // On with no side file: nothing is written, and the merge has nothing to merge.
    player.SetSaveEnabled(TRUE);
    EXPECT_FALSE(player.WriteBlockToFile());
    ASSERT_TRUE(player.StopWritingAndMerge());
    EXPECT_TRUE(Signalled(player.mergeFailedEvent, 10000));
    EXPECT_FALSE(Signalled(player.mergeDoneEvent, 0));
    EXPECT_FALSE(player.StopWritingAndMerge());

    // Off while a side file is written: later blocks are not appended, and no merge starts.
    ASSERT_TRUE(player.OpenAudioFile(video));
    player.SetSaveEnabled(FALSE);
    PlayBlocks(player, 4);
    EXPECT_EQ(ReadBytes(dir / "cam01.aud"), Bytes{});
    EXPECT_FALSE(player.StopWritingAndMerge());
    EXPECT_EQ(ReadBytes(video), original);
}

}  // namespace
