// Where the engines' playback stands as the host reads it: the playing time and the
// buffered audio. (The HQM data thread's own tests are in tests/hqm.)

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/global_memory.h"
#include "common/pcm_format.h"
#include "control/notifications.h"
#include "control/tarvo_ctrl.h"
#include "control_fixture.h"
#include "hqm/data_thread.h"
#include "hqm/hqm_messages.h"
#include "platform/window/window.h"

namespace {

// Checks the playback times that the control gives its host, through direct queries and through
// notification 101, and that releasing a foreign block leaves it intact. The fixture plays stamped
// silence on primaryEngine, so the expected times follow from a known stamp. Times are compared
// byte for byte, which means the weekday counts too.
bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Leaves wDayOfWeek at 0, which means Sunday; an expected time on another day must set it before
// SameTime can match.
SYSTEMTIME Time(int year, int month, int day, int hour, int minute, int second, int ms) {
    SYSTEMTIME time{};
    time.wYear = static_cast<WORD>(year);
    time.wMonth = static_cast<WORD>(month);
    time.wDay = static_cast<WORD>(day);
    time.wHour = static_cast<WORD>(hour);
    time.wMinute = static_cast<WORD>(minute);
    time.wSecond = static_cast<WORD>(second);
    time.wMilliseconds = static_cast<WORD>(ms);
    return time;
}

class PlayTimeQueryTest : public ::testing::Test {
  protected:
    // Runs even when a fatal assertion ended the test early, and before the members are destroyed,
    // so the control still exists here.
    void TearDown() override { control->primaryEngine.StopPlayback(); }

    // Plays silence stamped `stamp` on primaryEngine until its first block was taken.
    void PlayPrimaryAt(const SYSTEMTIME& stamp) {
        CAudioPlayer& engine = control->primaryEngine;
        engine.SetBlockSize(kHQMEngineBlockSize);
        ASSERT_TRUE(engine.OpenDevice());
        engine.SetDecodeType(1);
        // All six blocks carry the same stamp, so the stamp read back does not depend on which
        // block was taken last.
        for (int i = 0; i < 6; ++i) {
            engine.InsertSilence(16, kHQMSilenceBytes, stamp);
        }
        ASSERT_TRUE(engine.StartPlayback());
    }

    ControlFixture fixture;
    // Must stay declared after the fixture, because members are initialised in order and this
    // pointer is read from it.
    CTarvoCtrl* control = fixture.control;
};

TEST_F(PlayTimeQueryTest, BeforeAnythingPlayedTimesAreAllZeroAndNullAddressesAreSkipped) {
    // Filled with a real date so that the zeros below prove the call wrote both records.
    SYSTEMTIME start = Time(1999, 1, 1, 1, 1, 1, 1);
    SYSTEMTIME end = start;
    control->GetAudioPlayingTime(&start, &end);
    EXPECT_TRUE(SameTime(start, SYSTEMTIME{}));
    EXPECT_TRUE(SameTime(end, SYSTEMTIME{}));
    control->GetAudioPlayingTime(nullptr, nullptr);
    EXPECT_EQ(control->GetHQMAudioTime(), "0");
}

TEST_F(PlayTimeQueryTest, PlayingTimeEndsTwentyThreeMillisecondsLaterAcrossTheYear) {
    PlayPrimaryAt(Time(2023, 12, 31, 23, 59, 59, 990));
    SYSTEMTIME start{};
    SYSTEMTIME end{};
    control->GetAudioPlayingTime(&start, &end);
    // 31 December 2023 was a Sunday, so the weekday of 0 is right here.
    EXPECT_TRUE(SameTime(start, Time(2023, 12, 31, 23, 59, 59, 990)));
    // 990 ms + 23 ms = 1013 ms: 13 ms remain and the carried second rolls over minute, hour, day,
    // month and year.
    SYSTEMTIME expectedEnd = Time(2024, 1, 1, 0, 0, 0, 13);
    expectedEnd.wDayOfWeek = 1;  // a Monday
    EXPECT_TRUE(SameTime(end, expectedEnd));

    // Saving off: a count of 0, the same pair, and the caller's area left as it was.
    BYTE area[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A value other than 0, so the check below shows that the call stored the count.
    DWORD size = 99;
    SYSTEMTIME first{};
    SYSTEMTIME last{};
    control->GetAudioInfo(area, &size, &first, &last);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(SameTime(first, start));
    EXPECT_TRUE(SameTime(last, end));
    EXPECT_EQ(area[0], 1);
    EXPECT_EQ(area[7], 8);

    // Notification 101 reports the same start and an end 230 ms after it.
    fixture.Notify(NOTIFY_UPDATE_PLAY_TIME);
    ASSERT_EQ(fixture.recorder->timesSeen.size(), 2u);
    EXPECT_TRUE(SameTime(fixture.recorder->timesSeen[0], start));
    // 990 ms + 230 ms = 1220 ms, which is 220 ms into the new year.
    SYSTEMTIME updateEnd = Time(2024, 1, 1, 0, 0, 0, 220);
    updateEnd.wDayOfWeek = 1;
    EXPECT_TRUE(SameTime(fixture.recorder->timesSeen[1], updateEnd));
}

TEST_F(PlayTimeQueryTest, ReleaseDataLeavesBlocksTheControlDidNotHandOut) {
    // Without GMEM_MOVEABLE the block is fixed and its handle is also its address, so it can be
    // passed as a sample pointer.
    HGLOBAL outside = GlobalAlloc(GMEM_ZEROINIT, 64);
    control->ReleaseData(static_cast<SHORT*>(outside));
    EXPECT_EQ(GlobalSize(outside), 64u);
    control->ReleaseData(nullptr);
    // The test still owns the block and frees it itself; GlobalFree returns null on success.
    EXPECT_EQ(GlobalFree(outside), nullptr);
}

}  // namespace
