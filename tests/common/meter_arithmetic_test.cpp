#include "common/data_rate_meter.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

DWORD fakeNow = 0;
DWORD FakeTicks() {
    return fakeNow;
}

class DataRateMeterTest : public ::testing::Test {
  protected:
    DataRateMeterTest() {
        meter.tickSource = FakeTicks;
        fakeNow = 10'000;
    }
    CDataRateMeter meter;
};

// The header's example: 4000 bytes over 2.5 s read as 2000 per second; the first reading
// only opens the interval.
TEST_F(DataRateMeterTest, BytesPerWholeSecondSinceThePreviousReading) {
    meter.Count(4000);
    EXPECT_EQ(meter.Read(TRUE), 0.0f);
    meter.Count(4000);
    fakeNow += 900;
    EXPECT_EQ(meter.Read(TRUE), 0.0f);  // under a second: the interval stays open
    fakeNow += 1600;
    EXPECT_EQ(meter.Read(TRUE), 4000.0f);  // 8000 bytes, 2 whole seconds
    meter.Count(3000);
    fakeNow += 3000;
    EXPECT_EQ(meter.Read(TRUE), 1000.0f);
    fakeNow += 1000;
    EXPECT_EQ(meter.Read(FALSE), 0.0f);  // a shut gate empties the meter
    EXPECT_EQ(meter.lastTick, 0u);
}

TEST_F(DataRateMeterTest, TheCounterWrapsAsA32BitCounter) {
    meter.Count(0xFFFFFFF0u);
    meter.Count(0x20u);
    CSingleLock guard(meter.lock);
    EXPECT_EQ(meter.bytes, 0x10);
}

// The reader never waits: while another thread holds the lock, a reading sees no bytes and
// a reset leaves them.
TEST_F(DataRateMeterTest, ABusyLockReadsAsNoBytes) {
    meter.Count(5000);
    EXPECT_EQ(meter.Read(TRUE), 0.0f);
    CEvent taken{TRUE, FALSE};
    CEvent release{TRUE, FALSE};
    std::thread holder([&] {
        CSingleLock guard(meter.lock);
        taken.SetEvent();
        WaitForSingleObject(&release, INFINITE);
    });
    ASSERT_EQ(WaitForSingleObject(&taken, 10000), WAIT_OBJECT_0);
    fakeNow += 2000;
    EXPECT_EQ(meter.Read(TRUE), 0.0f);
    meter.Reset();
    release.SetEvent();
    holder.join();
    CSingleLock guard(meter.lock);
    EXPECT_EQ(meter.bytes, 5000);
}

}  // namespace
