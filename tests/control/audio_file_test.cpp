// The host's file writing on the control: WriteToAudioFile, SetAudioSave and
// StopWrtingAudioFile on primaryEngine, and FinishWritingAudioFile as the writer thread
// fires it through the connection point. primaryEngine is fed here as no path of the
// system does: opened on the `null` backend, given MS ADPCM blocks that each decode to
// 1000 samples of one known value, and played in real time (125 ms a block).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "control_fixture.h"
#include "platform/window/window.h"
#include "playback/avi_merge.h"
#include "tests/platform/avifile/test_files.h"
#include "tests/playback/known_blocks.h"

using namespace avi_test;

namespace {

using namespace std::chrono_literals;

using namespace known_blocks;

class AudioFileTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir.path.empty()); }

    // A tiny MJPEG video with a PCM track; returns its path.
    std::string MakeVideo(const std::string& name) {
        const std::string path = dir / name;
        EXPECT_TRUE(MakeFfmpegAvi(path, "mjpeg", 0.5));
        return path;
    }

    // Plays `count` blocks on primaryEngine until its queue runs dry: all but the last two
    // are played, and saved while saving is on.
    void PlayBlocks(int count) {
        CAudioPlayer& engine = fixture.control->primaryEngine;
        engine.SetBlockSize(kBlockSize);
        ASSERT_TRUE(engine.OpenDevice());
        engine.SetDecodeType(1);
        for (int i = 0; i < count; ++i) {
            const Bytes frame = OneBlockFrame(ValueOfBlock(i));
            engine.AddCompressed(frame.data(), static_cast<DWORD>(frame.size()), SYSTEMTIME{});
        }
        ASSERT_TRUE(engine.StartPlayback());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (engine.IsPlaying()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(2ms);
        }
    }

    // The events recorded so far, after waiting for at least `count` of them.
    std::vector<std::string> EventsAfter(size_t count) {
        EXPECT_TRUE(fixture.recorder->WaitFor(count));
        return fixture.EventNames();
    }

    void DestroyControlWindow() { EXPECT_TRUE(DestroyWindow(fixture.control->GetSafeHwnd())); }

    TempDir dir;  // outlives the control, whose destruction waits for a merge
    ControlFixture fixture;
};

using Events = std::vector<std::string>;

TEST_F(AudioFileTest, AFinishedMergeIsReportedOnceFromTheWriterThread) {
    CTarvoCtrl& c = *fixture.control;
    const std::string video = MakeVideo("cam01.avi");
    const std::string videoPackets = PacketList(video, "v");
    EXPECT_TRUE(c.WriteToAudioFile(video.c_str()));
    PlayBlocks(5);
    c.StopWrtingAudioFile();
    c.StopWrtingAudioFile();  // the merge has started: nothing more starts

    ASSERT_TRUE(fixture.recorder->WaitFor(1));
    const std::vector<RecordedEvent> events = fixture.recorder->Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Describe(events[0]), "FinishWritingAudioFile(TRUE)");
    EXPECT_NE(events[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(c.writeFinished.load());

    EXPECT_EQ(StreamList(video), "pcm_s16le,audio\nmjpeg,video\n");
    EXPECT_EQ(ExtractPackets(video, "a", "s16le", dir), BlockBytes(0, 3));
    EXPECT_EQ(PacketList(video, "v"), videoPackets);
    EXPECT_EQ(dir.Names(), std::set<std::string>{"cam01.avi"});
    DestroyControlWindow();  // the writer has ended: nothing more fires
    EXPECT_EQ(fixture.EventNames(), Events{});
}

// The host learns of a failed merge as soon as it fails, and the video stays as it was.
TEST_F(AudioFileTest, AFailedMergeIsReportedAndLeavesTheVideo) {
    CTarvoCtrl& c = *fixture.control;
    const std::string corrupt = dir / "cam01.avi";
    WriteBytes(corrupt, PatternBytes(3000, 5));
    const std::string missing = dir / "cam02.avi";
    for (const std::string& video : {corrupt, missing}) {
        const Bytes before = ReadBytes(video);
        EXPECT_TRUE(c.WriteToAudioFile(video.c_str()));
        PlayBlocks(4);
        c.StopWrtingAudioFile();
        EXPECT_EQ(EventsAfter(1), Events{"FinishWritingAudioFile(FALSE)"}) << video;
        EXPECT_EQ(ReadBytes(video), before);
        EXPECT_EQ(ReadBytes(AudioFilePathFor(video)), BlockBytes(0, 2));  // kept
    }
    DestroyControlWindow();
    EXPECT_EQ(fixture.EventNames(), Events{});
}

TEST_F(AudioFileTest, ASecondWriteEndsTheFirstWriterBeforeItStarts) {
    CTarvoCtrl& c = *fixture.control;
    const std::string first = MakeVideo("cam01.avi");
    const std::string second = MakeVideo("cam02.avi");
    const Bytes firstBefore = ReadBytes(first);
    EXPECT_TRUE(c.WriteToAudioFile(first.c_str()));
    EXPECT_TRUE(c.WriteToAudioFile(second.c_str()));
    // Fired by the first writer while the second call waited for it.
    EXPECT_EQ(fixture.EventNames(), Events{"FinishWritingAudioFile(FALSE)"});
    PlayBlocks(5);
    c.StopWrtingAudioFile();
    EXPECT_EQ(EventsAfter(1), Events{"FinishWritingAudioFile(TRUE)"});
    EXPECT_EQ(ExtractPackets(second, "a", "s16le", dir), BlockBytes(0, 3));
    EXPECT_EQ(ReadBytes(first), firstBefore);
    // The first side file was left when the second was named, unmerged.
    EXPECT_EQ(dir.Names(), (std::set<std::string>{"cam01.avi", "cam01.aud", "cam02.avi"}));
}

TEST_F(AudioFileTest, AfterAFinishedMergeTheNextWriterWaitsForItsOwn) {
    CTarvoCtrl& c = *fixture.control;
    const std::string first = MakeVideo("cam01.avi");
    const std::string second = MakeVideo("cam02.avi");
    const Bytes secondBefore = ReadBytes(second);
    EXPECT_TRUE(c.WriteToAudioFile(first.c_str()));
    c.StopWrtingAudioFile();
    EXPECT_EQ(EventsAfter(1), Events{"FinishWritingAudioFile(TRUE)"});

    EXPECT_TRUE(c.WriteToAudioFile(second.c_str()));
    // Saving off: the stop routine starts no merge, so only it ends the wait.
    c.SetAudioSave(FALSE);
    EXPECT_FALSE(c.saveEnabled);
    c.StopWrtingAudioFile();
    DestroyControlWindow();
    EXPECT_EQ(fixture.EventNames(), Events{"FinishWritingAudioFile(FALSE)"});
    EXPECT_EQ(ReadBytes(second), secondBefore);
    EXPECT_TRUE(std::filesystem::exists(dir / "cam02.aud"));
}

TEST_F(AudioFileTest, AnEarlierMergeWithoutWriterDoesNotEndTheNextWait) {
    CTarvoCtrl& c = *fixture.control;
    const std::string video = MakeVideo("cam01.avi");
    // Saving on with no side file: the merge ends at once, failed, with no writer waiting.
    c.SetAudioSave(TRUE);
    EXPECT_TRUE(c.saveEnabled);
    c.StopWrtingAudioFile();

    EXPECT_TRUE(c.WriteToAudioFile(video.c_str()));
    PlayBlocks(4);
    c.StopWrtingAudioFile();
    EXPECT_EQ(EventsAfter(1), Events{"FinishWritingAudioFile(TRUE)"});
    EXPECT_EQ(ExtractPackets(video, "a", "s16le", dir), BlockBytes(0, 2));
}

TEST_F(AudioFileTest, ASideFileThatCannotBeCreatedEndsInFalse) {
    CTarvoCtrl& c = *fixture.control;
    EXPECT_TRUE(c.WriteToAudioFile((dir / "missing/cam01.avi").c_str()));
    c.StopWrtingAudioFile();  // saving stayed off: no merge, the writer waits on
    EXPECT_EQ(fixture.EventNames(), Events{});
    c.SetAudioSave(TRUE);
    c.StopWrtingAudioFile();  // a merge with nothing to merge
    EXPECT_EQ(EventsAfter(1), Events{"FinishWritingAudioFile(FALSE)"});
    EXPECT_EQ(dir.Names(), std::set<std::string>{});
}

TEST_F(AudioFileTest, TheStopRoutineDuringAMergeReportsOnce) {
    CTarvoCtrl& c = *fixture.control;
    const std::string video = MakeVideo("cam01.avi");
    EXPECT_TRUE(c.WriteToAudioFile(video.c_str()));
    PlayBlocks(4);
    // The stop routine stops primaryEngine, which starts the merge, then ends the writer:
    // TRUE if the merge finished first, FALSE if not.
    DestroyControlWindow();
    const Events events = fixture.EventNames();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0] == "FinishWritingAudioFile(TRUE)" ||
                events[0] == "FinishWritingAudioFile(FALSE)")
        << events[0];
}

}  // namespace
