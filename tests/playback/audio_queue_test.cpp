// The received-audio queue with the real codec manager: MS ADPCM frames (code 1, 256-byte
// blocks of 500 samples) built so that each decodes to one known sample value.

#include "playback/audio_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pcm_format.h"
#include "platform/debug/debug_output.h"

namespace {

// Also the largest size the queue accepts here, since BlockSizeAboveASlotIsIgnored has 2001
// ignored. The buffer in Taken and several expectations spell out 2000, so they must change
// together with this constant.
constexpr int kBlockSize = 2000;
constexpr int kAdpcmBlockBytes = 256;

// Stores low byte first, as the ADPCM block header needs it: 1234 is 0x04D2 and becomes D2 04.
void PutWord(BYTE* at, int16_t value) {
    at[0] = static_cast<BYTE>(value & 0xFF);
    at[1] = static_cast<BYTE>((value >> 8) & 0xFF);
}

// `blocks` MS ADPCM mono blocks that decode to 500 samples of `value` each: predictor 0
// (the next sample is the last one), both header samples `value`, every nibble 0.
std::vector<BYTE> AdpcmFrame(int blocks, int16_t value) {
    // The zero fill supplies the nibbles. A block has a 7-byte header and 249 data bytes, so 498
    // nibbles plus the two header samples make the 500 samples.
    std::vector<BYTE> frame(static_cast<size_t>(blocks) * kAdpcmBlockBytes, 0);
    for (int b = 0; b < blocks; ++b) {
        BYTE* block = frame.data() + static_cast<size_t>(b) * kAdpcmBlockBytes;
        block[0] = 0;
        // The step size. A zero nibble adds zero times the step, so it never shows in the samples
        // and the output stays flat at `value`.
        PutWord(block + 1, 16);
        PutWord(block + 3, value);
        PutWord(block + 5, value);
    }
    return frame;
}

// The date is fixed and only the last two fields vary, so tests use them as a tag to tell which
// block came out.
SYSTEMTIME Stamp(WORD second, WORD milliseconds = 0) {
    SYSTEMTIME stamp{};
    stamp.wYear = 2024;
    stamp.wMonth = 2;
    stamp.wDay = 29;
    stamp.wHour = 12;
    stamp.wMinute = 30;
    stamp.wSecond = second;
    stamp.wMilliseconds = milliseconds;
    return stamp;
}

// A bytewise compare is valid because SYSTEMTIME is eight WORDs without padding, and Stamp zeroes
// the fields it does not set.
bool SameStamp(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return std::memcmp(&a, &b, sizeof(SYSTEMTIME)) == 0;
}

// Collects the debug texts written while it lives.
class DebugTexts {
  public:
    DebugTexts() {
        // The sink keeps a raw `this`, so the destructor has to replace it before the members go
        // away. An instance must therefore stay at its address while it lives.
        SetDebugOutputSink([this](std::string_view text) {
            std::lock_guard<std::mutex> lock(mutex);
            // Copies the characters, because the view need not stay valid after the call.
            texts.emplace_back(text);
        });
    }
    ~DebugTexts() { SetDebugOutputSink({}); }
    // Counts exact matches only, so the expected text must include its trailing space and newline.
    int CountOf(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        int count = 0;
        for (const std::string& seen : texts) {
            count += seen == text ? 1 : 0;
        }
        return count;
    }

  private:
    std::mutex mutex;
    std::vector<std::string> texts;
};

// The 0xEE fill differs from both silence values, so a test can tell an untouched buffer from a
// written one. A length still at 0 means that no block was taken.
struct Taken {
    DWORD length = 0;
    SYSTEMTIME stamp{};
    std::vector<BYTE> data = std::vector<BYTE>(2000, 0xEE);
};

Taken Take(CAudioQueue& queue) {
    Taken taken;
    queue.TakeBlock(taken.data.data(), &taken.length, &taken.stamp);
    return taken;
}

// Returns true for a length of 0, so callers check the length as well. An odd last byte is
// ignored.
bool AllSamples(const Taken& taken, int16_t value) {
    for (DWORD i = 0; i + 1 < taken.length; i += 2) {
        const auto sample = static_cast<int16_t>(taken.data[i] | taken.data[i + 1] << 8);
        if (sample != value) {
            return false;
        }
    }
    return true;
}

class AudioQueueTest : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so each one starts with its own queue and these
    // settings.
    void SetUp() override {
        queue.SetOutputFormat(kPcmFormat);
        queue.SetBlockSize(kBlockSize);
        queue.SetCodecType(1);
    }
    CAudioQueue queue;
};

struct CutCase {
    int adpcmBlocks;  // 500 samples, 1000 decoded bytes each
    int expectedBlocks;
    // Expected only when the whole frame decodes to less than one block. A remainder after whole
    // blocks, as with 5 ADPCM blocks, is dropped without the text.
    int skipTexts;
};

TEST_F(AudioQueueTest, CutsDecodedFramesIntoWholeBlocksWithTheFramesStamp) {
    const CutCase cases[] = {
        {5, 2, 0},  // 5000 bytes: two blocks, the last 1000 bytes dropped
        {2, 1, 0},  // exactly one block
        {1, 0, 1},  // shorter than a block: nothing, and the text
        {20, 10, 0},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.adpcmBlocks);
        // Created per case so that the count starts at zero each time.
        DebugTexts texts;
        queue.Clear();
        const std::vector<BYTE> frame = AdpcmFrame(c.adpcmBlocks, 1234);
        queue.AddCompressed(frame.data(), static_cast<DWORD>(frame.size()), Stamp(7, 250));
        ASSERT_EQ(queue.Count(), c.expectedBlocks);
        EXPECT_EQ(texts.CountOf("Audio Server Skip non integer audio3 \n"), c.skipTexts);
        for (int i = 0; i < c.expectedBlocks; ++i) {
            const Taken taken = Take(queue);
            EXPECT_EQ(taken.length, static_cast<DWORD>(kBlockSize));
            EXPECT_TRUE(SameStamp(taken.stamp, Stamp(7, 250)));
            EXPECT_TRUE(AllSamples(taken, 1234));
        }
        EXPECT_EQ(queue.Count(), 0);
    }
}

TEST_F(AudioQueueTest, UndecodableFrameQueuesNothing) {
    DebugTexts texts;
    queue.AddCompressed(nullptr, 0, Stamp(1));
    const std::vector<BYTE> tooLong(40001, 0);
    queue.AddCompressed(tooLong.data(), static_cast<DWORD>(tooLong.size()), Stamp(1));
    EXPECT_EQ(queue.Count(), 0);
    // The text is for frames that decode but come out too short; a frame that fails to decode
    // leaves none.
    EXPECT_EQ(texts.CountOf("Audio Server Skip non integer audio3 \n"), 0);
}

TEST_F(AudioQueueTest, SilenceGivesWholeBlocksOfTheSilentValue) {
    // Silence rounds up where decoded audio rounds down: 4000 bytes give two blocks and 100 bytes
    // still give one full block, three in total.
    queue.InsertSilence(16, 4000, Stamp(3));
    queue.InsertSilence(8, 100, Stamp(4));
    ASSERT_EQ(queue.Count(), 3);
    for (int i = 0; i < 2; ++i) {
        const Taken taken = Take(queue);
        EXPECT_EQ(taken.length, static_cast<DWORD>(kBlockSize));
        EXPECT_TRUE(SameStamp(taken.stamp, Stamp(3)));
        EXPECT_EQ(std::vector<BYTE>(taken.data.begin(), taken.data.end()),
                  std::vector<BYTE>(2000, 0x00));
    }
    const Taken eightBit = Take(queue);
    EXPECT_EQ(eightBit.length, static_cast<DWORD>(kBlockSize));
    EXPECT_TRUE(SameStamp(eightBit.stamp, Stamp(4)));
    // 8-bit PCM is unsigned, so its silence is the midpoint 0x80 and not 0.
    EXPECT_EQ(eightBit.data, std::vector<BYTE>(2000, 0x80));
}

TEST_F(AudioQueueTest, EmptyQueueTakesNothingAndChangesNothing) {
    Taken taken = Take(queue);
    EXPECT_EQ(taken.length, 0u);
    EXPECT_EQ(taken.data, std::vector<BYTE>(2000, 0xEE));
    EXPECT_EQ(queue.Count(), 0);
    // Had the empty take moved the read position, this block would be missed or come out with a
    // wrong stamp.
    queue.InsertSilence(16, 10, Stamp(9));
    EXPECT_EQ(queue.Count(), 1);
    EXPECT_TRUE(SameStamp(Take(queue).stamp, Stamp(9)));
}

TEST_F(AudioQueueTest, AfterClearTheNextBlockWrittenIsTheNextTaken) {
    for (WORD s = 0; s < 5; ++s) {
        queue.InsertSilence(16, 1, Stamp(s));
    }
    // Moves the read position off the start, so Clear meets a partly read ring with four blocks
    // left.
    Take(queue);
    queue.Clear();
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_EQ(Take(queue).length, 0u);
    queue.InsertSilence(16, 1, Stamp(42));
    EXPECT_EQ(queue.Count(), 1);
    EXPECT_TRUE(SameStamp(Take(queue).stamp, Stamp(42)));
}

TEST_F(AudioQueueTest, BlocksThatWrapTheRingComeOutInOrder) {
    // Each pair moves the write and read positions on by one slot while the ring stays nearly
    // empty.
    for (int i = 0; i < 49; ++i) {
        queue.InsertSilence(16, 1, Stamp(0));
        Take(queue);
    }
    // The next three land in slots 49, 0 and 1.
    for (WORD s = 1; s <= 3; ++s) {
        queue.InsertSilence(16, 1, Stamp(s));
    }
    for (WORD s = 1; s <= 3; ++s) {
        EXPECT_TRUE(SameStamp(Take(queue).stamp, Stamp(s)));
    }
    EXPECT_EQ(queue.Count(), 0);
}

TEST_F(AudioQueueTest, FullRingDropsTheNewestBlocks) {
    for (int i = 0; i < 50; ++i) {
        queue.InsertSilence(16, 1, Stamp(static_cast<WORD>(i % 60), static_cast<WORD>(i)));
    }
    ASSERT_EQ(queue.Count(), 50);
    queue.InsertSilence(16, 8000, Stamp(59, 999));  // four blocks, none fits
    // Decodes to 4000 bytes, two blocks, so the full ring is tried through the decoding path too.
    const std::vector<BYTE> frame = AdpcmFrame(4, 7);
    queue.AddCompressed(frame.data(), static_cast<DWORD>(frame.size()), Stamp(59, 999));
    EXPECT_EQ(queue.Count(), 50);

    EXPECT_TRUE(SameStamp(Take(queue).stamp, Stamp(0, 0)));
    queue.InsertSilence(16, 1, Stamp(30, 500));  // room for one again
    EXPECT_EQ(queue.Count(), 50);
    for (int i = 1; i < 50; ++i) {
        EXPECT_TRUE(
            SameStamp(Take(queue).stamp, Stamp(static_cast<WORD>(i % 60), static_cast<WORD>(i))));
    }
    EXPECT_TRUE(SameStamp(Take(queue).stamp, Stamp(30, 500)));
    EXPECT_EQ(queue.Count(), 0);
}

TEST_F(AudioQueueTest, BlockSizeAboveASlotIsIgnored) {
    // Both calls must leave the size at 2000, which the two blocks from 4000 bytes confirm.
    queue.SetBlockSize(2001);
    queue.SetBlockSize(0);
    queue.InsertSilence(16, 4000, Stamp(1));
    ASSERT_EQ(queue.Count(), 2);
    EXPECT_EQ(Take(queue).length, static_cast<DWORD>(kBlockSize));
}

// One writer and one reader that also clears now and then, as the playback thread does when
// the queue runs dry: the count stays within 0..50, a take after a non-zero count always
// yields a block (a Clear that met the writer's advance leaves no empty slot to meet), and
// what the reader takes comes in the order written.
TEST_F(AudioQueueTest, WriterAndClearingReaderKeepTheRingConsistent) {
    constexpr int kBlocks = 50000;
    std::atomic<bool> writing{true};
    std::atomic<int> badCounts{0};
    std::thread writer([&] {
        for (int i = 0; i < kBlocks; ++i) {
            // Stamps carry the sequence number: seconds and milliseconds.
            queue.InsertSilence(16, 1,
                                Stamp(static_cast<WORD>(i / 1000), static_cast<WORD>(i % 1000)));
        }
        // Cleared after the last insert. The reader loop tests this flag before the count, so once
        // it reads false the count can no longer grow and the loop drains what is left.
        writing = false;
    });
    int last = -1;
    int taken = 0;
    int orderFaults = 0;
    int emptyTakes = 0;
    // Bounds the loop if the count never reaches zero; the final count check then reports it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((writing || queue.Count() > 0) && std::chrono::steady_clock::now() < deadline) {
        // Read before the take. Only this thread removes blocks, so a count above zero promises
        // that the take finds one.
        const int count = queue.Count();
        if (count < 0 || count > 50) {
            ++badCounts;
        }
        const Taken block = Take(queue);
        emptyTakes += count > 0 && block.length == 0 ? 1 : 0;
        if (block.length > 0) {
            // Undoes the writer's split: block 12345 is stamped 12 s 345 ms and gives 12345 again.
            const int sequence = block.stamp.wSecond * 1000 + block.stamp.wMilliseconds;
            // Requires only growth, not steps of one, because a full ring drops new blocks and
            // Clear discards waiting ones.
            orderFaults += sequence > last ? 0 : 1;
            last = sequence;
            ++taken;
            if (taken % 5 == 0) {
                queue.Clear();
            }
        }
    }
    writer.join();
    EXPECT_EQ(badCounts, 0);
    EXPECT_EQ(orderFaults, 0);
    EXPECT_EQ(emptyTakes, 0);
    EXPECT_GT(taken, 0);
    EXPECT_EQ(queue.Count(), 0);
}

}  // namespace
