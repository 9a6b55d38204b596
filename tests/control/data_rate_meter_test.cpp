/*
 * Checks the control's byte-rate readings against a tick count that the tests move by hand, so no
 * test has to let real time pass. Bytes are added to a meter directly, and a reading divides them
 * by the whole seconds since the interval opened, then opens the next one. Talk-back has to be
 * marked as running first, and the first reading after a reset gives 0 because it only opens the
 * interval.
 */
#include <gtest/gtest.h>

#include <thread>

#include "control_fixture.h"

namespace {

DWORD fakeNow = 0;
DWORD FakeTicks() {
    return fakeNow;
}

class DataRateMeter : public ::testing::Test {
  protected:
    void SetUp() override {
        // Starts well above 0, which is the lastTick value of a cleared meter.
        fakeNow = 100000;
        control().oneWayMeter.tickSource = FakeTicks;
        control().twoWayMeter.tickSource = FakeTicks;
    }
    CTarvoCtrl& control() { return *fixture.control; }
    void Send(LONG bytes) {
        // As the talk-back thread counts a sent chunk.
        CSingleLock guard(control().twoWayMeter.lock);
        control().twoWayMeter.bytes += bytes;
    }
    ControlFixture fixture;
};

TEST_F(DataRateMeter, TwoWayReadsBytesPerWholeSecond) {
    control().talkbackLink.running = TRUE;
    EXPECT_EQ(control().GetTwoWayDataRate(), 0.0f);  // opens the interval
    Send(10000);
    Send(14000);
    fakeNow += 3500;
    EXPECT_EQ(control().GetTwoWayDataRate(), 8000.0f);  // 24000 bytes over 3 whole seconds
    EXPECT_EQ(control().twoWayMeter.bytes, 0);
    Send(1000);
    fakeNow += 3000;
    EXPECT_FLOAT_EQ(control().GetTwoWayDataRate(), 1000.0f / 3.0f);
}

TEST_F(DataRateMeter, AReadingWithinASecondKeepsTheIntervalOpen) {
    control().talkbackLink.running = TRUE;
    control().GetTwoWayDataRate();
    Send(4000);
    // 999 ms hold no whole second, so the bytes and the opening tick both stay. The next reading
    // then sees 4000 + 2000 bytes over 2 seconds, which is 3000.
    fakeNow += 999;
    EXPECT_EQ(control().GetTwoWayDataRate(), 0.0f);
    EXPECT_EQ(control().twoWayMeter.bytes, 4000);
    Send(2000);
    fakeNow += 1001;  // two seconds since the interval opened
    EXPECT_EQ(control().GetTwoWayDataRate(), 3000.0f);
}

TEST_F(DataRateMeter, NoBytesRestartTheInterval) {
    control().talkbackLink.running = TRUE;
    control().GetTwoWayDataRate();
    // If these 5 empty seconds stayed in the interval, the 6000 bytes would be spread over 7
    // seconds instead of 2.
    fakeNow += 5000;
    EXPECT_EQ(control().GetTwoWayDataRate(), 0.0f);  // nothing counted: a new interval opens
    Send(6000);
    fakeNow += 2000;
    EXPECT_EQ(control().GetTwoWayDataRate(), 3000.0f);
}

TEST_F(DataRateMeter, TicksThatWrapStillGiveTheElapsedTime) {
    fakeNow = 0xFFFFFC18;  // 1000 ms before the tick count wraps
    control().talkbackLink.running = TRUE;
    control().GetTwoWayDataRate();
    Send(8000);
    // Unsigned subtraction gives 1000 - 0xFFFFFC18 = 2000 ms across the wrap, so 8000 bytes read
    // as 4000 per second.
    fakeNow = 1000;
    EXPECT_EQ(control().GetTwoWayDataRate(), 4000.0f);
}

TEST_F(DataRateMeter, WithoutTalkbackTheMeterReadsZeroAndForgets) {
    Send(5000);
    // Any nonzero value will do: it makes the reset to 0 visible.
    control().twoWayMeter.lastTick = 77;
    EXPECT_EQ(control().GetTwoWayDataRate(), 0.0f);
    EXPECT_EQ(control().twoWayMeter.bytes, 0);
    EXPECT_EQ(control().twoWayMeter.lastTick, 0u);
}

TEST_F(DataRateMeter, ABusyCounterReadsAsNothingAndIsKept) {
    control().talkbackLink.running = TRUE;
    control().GetTwoWayDataRate();
    Send(9000);
    fakeNow += 3000;
    CEvent locked(TRUE, FALSE);
    CEvent release(TRUE, FALSE);
    std::thread holder([&] {
        CSingleLock guard(control().twoWayMeter.lock);
        locked.SetEvent();
        WaitForSingleObject(&release, INFINITE);
    });
    WaitForSingleObject(&locked, INFINITE);
    EXPECT_EQ(control().GetTwoWayDataRate(), 0.0f);  // never waits for the lock
    release.SetEvent();
    holder.join();
    EXPECT_EQ(control().twoWayMeter.bytes, 9000);
    // The busy reading kept the bytes but opened a new interval, so 9000 bytes count over these 3
    // seconds and not over all 6.
    fakeNow += 3000;
    EXPECT_EQ(control().GetTwoWayDataRate(), 3000.0f);
}

TEST_F(DataRateMeter, OneWayAlwaysReadsZeroAndResetDataRateChangesNothing) {
    control().talkbackLink.running = TRUE;
    control().GetTwoWayDataRate();
    Send(3000);
    for (int i = 0; i < 3; ++i) {
        fakeNow += 2000;
        control().oneWayMeter.bytes = 5000;  // nothing in the system counts here; the gate is shut
        EXPECT_EQ(control().GetOneWayDataRate(), 0.0f);
        EXPECT_EQ(control().oneWayMeter.bytes, 0);
    }
    EXPECT_EQ(control().ResetDataRate(), 0.0f);
    EXPECT_EQ(control().twoWayMeter.bytes, 3000);
    EXPECT_EQ(control().GetTwoWayDataRate(), 500.0f);  // 3000 bytes over 6 seconds
}

TEST_F(DataRateMeter, AudioRecStopStartsANewInterval) {
    control().talkbackLink.running = TRUE;
    control().GetTwoWayDataRate();
    Send(7000);
    control().AudioRecStop();
    EXPECT_EQ(control().twoWayMeter.bytes, 0);
    EXPECT_EQ(control().twoWayMeter.lastTick, 0u);
    control().talkbackLink.running = TRUE;  // a new run
    Send(2000);
    fakeNow += 4000;
    EXPECT_EQ(control().GetTwoWayDataRate(), 0.0f);  // the first reading opens the interval
    // The opening reading keeps the 2000 bytes sent before it, so the last one sees 4000 bytes
    // over 2 seconds.
    Send(2000);
    fakeNow += 2000;
    EXPECT_EQ(control().GetTwoWayDataRate(), 2000.0f);
}

}  // namespace
