// The playback engine on the `null` and `wav:` output backends, which play in real time:
// blocks of 2000 bytes last 125 ms each. Audio goes in as MS ADPCM frames (code 1) built so
// that each decodes to one block of one known sample value, so the WAV the device writes
// shows which block played where.

#include "playback/audio_player.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug/debug_output.h"

namespace {

using namespace std::chrono_literals;

constexpr int kBlockSize = 2000;
constexpr int kSamplesPerBlock = kBlockSize / 2;
constexpr int kAdpcmBlockBytes = 256;

void PutWord(BYTE* at, int16_t value) {
    at[0] = static_cast<BYTE>(value & 0xFF);
    at[1] = static_cast<BYTE>((value >> 8) & 0xFF);
}

// Two MS ADPCM blocks that decode to 1000 samples (one 2000-byte block) of `value`.
std::vector<BYTE> OneBlockFrame(int16_t value) {
    std::vector<BYTE> frame(2 * kAdpcmBlockBytes, 0);
    for (int b = 0; b < 2; ++b) {
        BYTE* block = frame.data() + b * kAdpcmBlockBytes;
        PutWord(block + 1, 16);
        PutWord(block + 3, value);
        PutWord(block + 5, value);
    }
    return frame;
}

SYSTEMTIME Stamp(WORD second) {
    SYSTEMTIME stamp{};
    stamp.wYear = 2024;
    stamp.wMonth = 5;
    stamp.wDay = 17;
    stamp.wHour = 8;
    stamp.wSecond = second;
    return stamp;
}

int16_t ValueOfBlock(int i) {
    return static_cast<int16_t>(1000 * (i + 1));
}

std::vector<int16_t> ReadWavSamples(const std::string& path) {
    std::vector<int16_t> samples;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << "no WAV at " << path;
        return samples;
    }
    std::vector<BYTE> bytes;
    BYTE chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::fclose(file);
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const uint32_t size = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 |
                              static_cast<uint32_t>(bytes[at + 7]) << 24;
        if (std::memcmp(&bytes[at], "data", 4) == 0) {
            for (size_t i = at + 8; i + 1 < at + 8 + size && i + 1 < bytes.size(); i += 2) {
                samples.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
            }
            break;
        }
        at += 8 + size + size % 2;
    }
    return samples;
}

// Runs of equal samples: (value, count).
std::vector<std::pair<int16_t, int>> Runs(const std::vector<int16_t>& samples) {
    std::vector<std::pair<int16_t, int>> runs;
    for (int16_t sample : samples) {
        if (runs.empty() || runs.back().first != sample) {
            runs.push_back({sample, 0});
        }
        ++runs.back().second;
    }
    return runs;
}

// Waits for `condition` up to `limit`, looking every few milliseconds.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Records the halves the playback thread refills; may hold a refill until released.
struct RefillLog {
    std::mutex mutex;
    std::vector<int> halves;
    bool holdNext = false;
    std::promise<void> held;
    std::promise<void> release;

    static void Observe(void* context, int half, DWORD, DWORD) {
        auto* log = static_cast<RefillLog*>(context);
        bool hold = false;
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->halves.push_back(half);
            hold = log->holdNext;
            log->holdNext = false;
        }
        if (hold) {
            log->held.set_value();
            log->release.get_future().wait();
        }
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return halves.size();
    }
};

class AudioPlayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarvo-player-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        wavPath = directory + "/out.wav";
    }
    void TearDown() override {
        std::remove(wavPath.c_str());
        rmdir(directory.c_str());
    }
    // The engine as the control and the HQM data thread prepare it.
    void Prepare(CAudioPlayer& player) {
        player.SetDevice(output);
        player.SetBlockSize(kBlockSize);
        ASSERT_TRUE(player.OpenDevice());
        player.SetDecodeType(1);
    }
    void Queue(CAudioPlayer& player, int first, int count) {
        for (int i = first; i < first + count; ++i) {
            const std::vector<BYTE> frame = OneBlockFrame(ValueOfBlock(i));
            player.AddCompressed(frame.data(), static_cast<DWORD>(frame.size()),
                                 Stamp(static_cast<WORD>(i)));
        }
    }

    std::string directory;
    std::string wavPath;
    SoundDeviceChoice output = SoundDeviceChoice::Null();  // the speaker Prepare gives
};

TEST_F(AudioPlayerTest, NothingStartsBeforeTheDeviceIsOpen) {
    CAudioPlayer player;
    RefillLog log;
    player.SetRefillObserver(&RefillLog::Observe, &log);
    EXPECT_FALSE(player.StartPlayback());
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_FALSE(player.SetVolume(0));
    SYSTEMTIME time{Stamp(1)};
    player.GetPlayingTime(&time);
    EXPECT_EQ(time.wYear, 0);
    EXPECT_TRUE(player.StopPlayback());
    EXPECT_EQ(log.Count(), 0u);
}

TEST_F(AudioPlayerTest, VolumeBounds) {
    CAudioPlayer player;
    Prepare(player);
    const std::pair<LONG, BOOL> cases[] = {{1, FALSE},     {-10001, FALSE}, {0, TRUE},
                                           {-10000, TRUE}, {-2500, TRUE},   {100000, FALSE}};
    for (const auto& [volume, expected] : cases) {
        EXPECT_EQ(player.SetVolume(volume), expected) << volume;
    }
    EXPECT_TRUE(player.StopPlayback());
    EXPECT_FALSE(player.SetVolume(0));
}

TEST_F(AudioPlayerTest, WithoutASoundDeviceOpenFailsCleanly) {
    for (const SoundDeviceChoice& missing :
         {SoundDeviceChoice{SoundDeviceKind::kAlsa, "nosuchdevice", 0.0},
          SoundDeviceChoice{SoundDeviceKind::kInvalid, "nosuchbackend", 0.0},
          SoundDeviceChoice::Wav("/nonexistent/dir/x.wav")}) {
        SCOPED_TRACE(missing.Text());
        CAudioPlayer player;
        player.SetDevice(missing);
        player.SetBlockSize(kBlockSize);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(player.OpenDevice());
        player.SetDecodeType(1);
        Queue(player, 0, 12);
        EXPECT_EQ(player.QueueCount(), 12);
        EXPECT_FALSE(player.StartPlayback());
        EXPECT_FALSE(player.IsPlaying());
        EXPECT_FALSE(player.SetVolume(-100));
        EXPECT_TRUE(player.StopPlayback());
        EXPECT_EQ(player.QueueCount(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

// Eight blocks: the prefill puts blocks 0 and 1 into the halves, the refills put 2, 3, 4, 5
// into halves 0, 1, 0, 1, and the refill that finds two blocks left stops the buffer and
// empties the queue. The device writes blocks 0..4 whole and the start of block 5.
TEST_F(AudioPlayerTest, RefillsEachHalfInOrderUntilTwoBlocksRemain) {
    output = SoundDeviceChoice::Wav(wavPath);
    RefillLog log;
    {
        CAudioPlayer player;
        player.SetRefillObserver(&RefillLog::Observe, &log);
        Prepare(player);
        Queue(player, 0, 8);
        ASSERT_EQ(player.QueueCount(), 8);
        ASSERT_TRUE(player.StartPlayback());
        EXPECT_TRUE(player.IsPlaying());
        EXPECT_EQ(player.QueueCount(), 6);
        ASSERT_TRUE(WaitFor([&] { return !player.IsPlaying(); }));
        EXPECT_EQ(player.QueueCount(), 0);
        SYSTEMTIME last{};
        player.GetPlayingTime(&last);
        EXPECT_EQ(last.wSecond, 5);
        SYSTEMTIME current{};
        player.GetCurrentTime(&current);
        EXPECT_EQ(std::memcmp(&current, &last, sizeof(SYSTEMTIME)), 0);
        EXPECT_TRUE(player.StopPlayback());
    }
    EXPECT_EQ(log.halves, (std::vector<int>{0, 1, 0, 1}));

    const auto runs = Runs(ReadWavSamples(wavPath));
    ASSERT_GE(runs.size(), 5u);
    ASSERT_LE(runs.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(runs[i].first, ValueOfBlock(i)) << "block " << i;
        EXPECT_EQ(runs[i].second, kSamplesPerBlock) << "block " << i;
    }
    if (runs.size() == 6) {
        // Block 5 had just begun when the buffer stopped.
        EXPECT_EQ(runs[5].first, ValueOfBlock(5));
        EXPECT_LT(runs[5].second, kSamplesPerBlock);
    }
}

// With one block queued the whole buffer starts as silence, and the first refill finds the
// queue dry: the device writes only silence, less than the buffer's 250 ms.
TEST_F(AudioPlayerTest, OneQueuedBlockStartsAsSilenceAndStops) {
    output = SoundDeviceChoice::Wav(wavPath);
    {
        CAudioPlayer player;
        Prepare(player);
        Queue(player, 0, 1);
        ASSERT_TRUE(player.StartPlayback());
        EXPECT_EQ(player.QueueCount(), 1);
        ASSERT_TRUE(WaitFor([&] { return !player.IsPlaying(); }));
        EXPECT_EQ(player.QueueCount(), 0);
        SYSTEMTIME last{Stamp(9)};
        player.GetPlayingTime(&last);
        EXPECT_EQ(last.wYear, 0);  // no block was ever taken
        EXPECT_TRUE(player.StopPlayback());
    }
    const std::vector<int16_t> samples = ReadWavSamples(wavPath);
    ASSERT_FALSE(samples.empty());
    EXPECT_LT(samples.size(), 2u * kSamplesPerBlock);
    EXPECT_GE(samples.size(), static_cast<size_t>(kSamplesPerBlock));
    for (int16_t sample : samples) {
        ASSERT_EQ(sample, 0);
    }
}

// After the queue ran dry the thread stays: with three or more blocks queued each 1-second
// time-out refills half 0 with one of them, and StartPlayback plays again.
TEST_F(AudioPlayerTest, StoppedBufferIsRefilledOnTimeOutsAndRestarts) {
    CAudioPlayer player;
    RefillLog log;
    player.SetRefillObserver(&RefillLog::Observe, &log);
    Prepare(player);
    Queue(player, 0, 3);
    ASSERT_TRUE(player.StartPlayback());
    ASSERT_TRUE(WaitFor([&] { return !player.IsPlaying(); }));
    ASSERT_EQ(log.Count(), 0u);

    Queue(player, 10, 4);
    ASSERT_TRUE(WaitFor([&] { return log.Count() >= 1; }, 5s));
    EXPECT_EQ(log.halves[0], 0);
    EXPECT_EQ(player.QueueCount(), 3);
    EXPECT_FALSE(player.IsPlaying());
    SYSTEMTIME last{};
    player.GetPlayingTime(&last);
    EXPECT_EQ(last.wSecond, 10);

    ASSERT_TRUE(player.StartPlayback());
    EXPECT_TRUE(player.IsPlaying());
    EXPECT_EQ(player.QueueCount(), 1);
    ASSERT_TRUE(WaitFor([&] { return !player.IsPlaying(); }));
    EXPECT_TRUE(player.StopPlayback());
}

TEST_F(AudioPlayerTest, SetDecodeTypeStopsTheBuffer) {
    CAudioPlayer player;
    Prepare(player);
    Queue(player, 0, 20);
    ASSERT_TRUE(player.StartPlayback());
    EXPECT_TRUE(player.SetDecodeType(1));
    EXPECT_FALSE(player.IsPlaying());
    EXPECT_TRUE(player.StopPlayback());
}

// A StopPlayback that waits for the playback thread (held here inside a refill) makes a
// second one return FALSE at once; the first completes once the thread is let go.
TEST_F(AudioPlayerTest, SecondStopWhileOneRunsReturnsFalse) {
    CAudioPlayer player;
    RefillLog log;
    log.holdNext = true;
    player.SetRefillObserver(&RefillLog::Observe, &log);
    Prepare(player);
    Queue(player, 0, 20);
    ASSERT_TRUE(player.StartPlayback());
    ASSERT_EQ(log.held.get_future().wait_for(5s), std::future_status::ready);

    auto first = std::async(std::launch::async, [&] { return player.StopPlayback(); });
    // The first stop has begun once the buffer stands stopped.
    ASSERT_TRUE(WaitFor([&] { return !player.IsPlaying(); }));
    EXPECT_FALSE(player.StopPlayback());
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
    log.release.set_value();
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(first.get());
    EXPECT_EQ(player.QueueCount(), 0);
}

// The end-of-data stop of the data thread holds playerLock across StopPlayback. A playback
// thread whose queue ran dry meanwhile wants that lock to stop the buffer; the stop must
// still complete.
TEST_F(AudioPlayerTest, StopUnderPlayerLockDoesNotWaitForADryRefill) {
    CAudioPlayer player;
    Prepare(player);
    Queue(player, 0, 3);
    std::promise<BOOL> stopped;
    std::thread dataThread([&] {
        player.playerLock.Lock();
        player.StartPlayback();
        // The first refill, 125 ms after the start, finds one block and wants playerLock.
        std::this_thread::sleep_for(300ms);
        stopped.set_value(player.StopPlayback());
        player.playerLock.Unlock();
    });
    auto result = stopped.get_future();
    if (result.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "StopPlayback under playerLock hangs";
        std::_Exit(1);
    }
    dataThread.join();
    EXPECT_TRUE(result.get());
    EXPECT_FALSE(player.IsPlaying());
}

TEST_F(AudioPlayerTest, TimesAreZeroUntilABlockIsTaken) {
    CAudioPlayer player;
    SYSTEMTIME current{Stamp(3)};
    player.GetCurrentTime(&current);
    SYSTEMTIME zero{};
    EXPECT_EQ(std::memcmp(&current, &zero, sizeof(SYSTEMTIME)), 0);
    player.GetCurrentTime(nullptr);
    player.GetPlayingTime(nullptr);
}

}  // namespace
