// The capture engine on the `tone:`, `wav:` and `silence` capture backends, which capture in
// real time, and the region step on a ring whose positions the test sets. Chunks are MS
// ADPCM (code 1, the engine's first code): each 256-byte block begins with a header that
// holds the block's first two input samples, which shows which audio a chunk was made of.

#include "talkback/audio_capture.h"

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

#include "common/global_memory.h"
#include "common/system_time.h"
#include "platform/debug/debug_output.h"
#include "talkback/capture_region.h"

namespace {

using namespace std::chrono_literals;

// Most tests take CAudioCapture through SetDevice, Init, Start, waits on blockDoneEvent,
// StopBuffer and Stop, and drain the finished chunks after each wake-up. They judge the engine
// from outside, by the debug texts that DebugTexts collects and by the input samples kept in the
// ADPCM block headers. The region tests at the end need no device or clock: they call
// TakeCapturedRegion on a FakeCaptureBuffer, whose read position and failures are plain fields,
// and look at the chunks that reach a CAudioCompressor.
constexpr int kAdpcmBlockBytes = 256;
// The engine writes this text followed by the byte count of a region. RegionSizes parses it and
// one test holds the capture thread on it, so it must match the engine's wording exactly.
constexpr const char* kRegionText = "Total Capture sound data size=";

// Collects the debug texts written while it lives; may hold the thread that writes the
// first text starting with `holdPrefix` until released.
class DebugTexts {
  public:
    // The sink is installed in the body, when all members exist, because another thread may write
    // a text at once. Inside the initialiser's parentheses the name means the parameter, which is
    // moved into the member of the same name.
    explicit DebugTexts(std::string holdPrefix = {}) : holdPrefix(std::move(holdPrefix)) {
        SetDebugOutputSink([this](std::string_view text) { Receive(text); });
    }
    // Takes the sink out before the members it uses are destroyed. The tests declare this object
    // ahead of the engine, so the engine is destroyed first and can still write texts until then.
    ~DebugTexts() { SetDebugOutputSink({}); }

    std::vector<std::string> All() {
        // The capture thread may be adding texts, so callers get a copy made under the lock.
        // CountOf and RegionSizes walk their copy without blocking that thread.
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
    int CountOf(const std::string& text) {
        int count = 0;
        for (const std::string& seen : All()) {
            count += seen == text ? 1 : 0;
        }
        return count;
    }
    // The byte counts of the regions taken, in order.
    std::vector<int> RegionSizes() {
        std::vector<int> sizes;
        for (const std::string& seen : All()) {
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix.
            if (seen.rfind(kRegionText, 0) == 0) {
                sizes.push_back(std::atoi(seen.c_str() + std::strlen(kRegionText)));
            }
        }
        return sizes;
    }

    // Fulfilled by the writing thread once it is caught. The test waits on it to know that the
    // thread has stopped at the chosen text.
    std::promise<void> held;
    // Fulfilled by the test to let the caught thread go on.
    std::promise<void> release;

  private:
    void Receive(std::string_view text) {
        bool hold = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            texts.emplace_back(text);
            if (!holdPrefix.empty() && text.rfind(holdPrefix, 0) == 0) {
                hold = true;
                // With the prefix cleared, later texts that start the same way pass through. A
                // second hold would fulfil the same promise twice, which throws.
                holdPrefix.clear();
            }
        }
        // The wait happens after the lock is dropped. Otherwise All() and other threads that write
        // texts would be stuck for as long as this one is held.
        if (hold) {
            held.set_value();
            release.get_future().wait();
        }
    }

    std::mutex mutex;
    std::vector<std::string> texts;
    std::string holdPrefix;
};

int16_t Sample(const BYTE* at) {
    // Joins two little-endian bytes: 0xE1 0x10 gives 0x10E1 = 4321, and 0xFB 0xFF gives -5 through
    // the cast to 16 bits.
    return static_cast<int16_t>(at[0] | at[1] << 8);
}

struct Chunk {
    std::vector<BYTE> data;
    SYSTEMTIME stamp{};
};

// Empties the engine's queue. Each buffer is copied first and then handed back with FreeChunk, so
// the returned chunks own their data.
std::vector<Chunk> TakeAll(CAudioCapture& capture) {
    std::vector<Chunk> chunks;
    BYTE* buffer = nullptr;
    DWORD length = 0;
    SYSTEMTIME stamp{};
    while (capture.GetChunk(&buffer, &length, &stamp)) {
        chunks.push_back({std::vector<BYTE>(buffer, buffer + length), stamp});
        capture.FreeChunk(buffer);
    }
    // After at least one chunk, the pointer still held the buffer just freed, so this shows that
    // the failing GetChunk call clears it.
    EXPECT_EQ(buffer, nullptr);
    return chunks;
}

FILETIME AsFileTime(const SYSTEMTIME& stamp) {
    FILETIME time = 0;
    EXPECT_TRUE(SystemTimeToFileTime(&stamp, &time));
    return time;
}

// Passing through SYSTEMTIME cuts the time to whole milliseconds, just as in the chunk stamps. A
// stamp taken in the same millisecond as `before` is therefore not smaller than it.
FILETIME Now() {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    return AsFileTime(now);
}

void WriteConstantWav(const std::string& path, int16_t value, int samples) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), file);
        }
    };
    auto put16 = [&](uint16_t v) {
        std::fputc(v & 0xFF, file);
        std::fputc(v >> 8, file);
    };
    std::fwrite("RIFF", 1, 4, file);
    // The RIFF size leaves out the first 8 bytes of the file: 8000 samples give 36 + 16000 = 16036
    // in a file of 16044 bytes.
    put32(36 + 2 * static_cast<uint32_t>(samples));
    std::fwrite("WAVEfmt ", 1, 8, file);
    // A 16-byte format follows: PCM, one channel, 8000 samples and 16000 bytes a second, 2 bytes
    // for each sample, 16 bits.
    put32(16);
    put16(1);
    put16(1);
    put32(8000);
    put32(16000);
    put16(2);
    put16(16);
    std::fwrite("data", 1, 4, file);
    put32(2 * static_cast<uint32_t>(samples));
    for (int i = 0; i < samples; ++i) {
        put16(static_cast<uint16_t>(value));
    }
    std::fclose(file);
}

class AudioCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be an array and not a
        // pointer to a literal. Each test gets a directory of its own.
        char pattern[] = "/tmp/tarvo-capture-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        wavPath = directory + "/in.wav";
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the file goes first. In tests that wrote no
        // file this call just fails, with no effect.
        std::remove(wavPath.c_str());
        rmdir(directory.c_str());
    }
    // Captures from `input` until `wakeUps` blocks were signalled, then stops.
    std::vector<Chunk> Capture(CAudioCapture& capture, int blockSize, int wakeUps) {
        capture.SetDevice(input);
        EXPECT_TRUE(capture.Init(blockSize));
        capture.Start();
        std::vector<Chunk> chunks;
        for (int i = 0; i < wakeUps; ++i) {
            // The time limit turns a missing signal into a failed check instead of a test that
            // never ends.
            EXPECT_EQ(WaitForSingleObject(&capture.blockDoneEvent, 3000), WAIT_OBJECT_0);
            // One wake-up can leave several chunks, for instance two when the region wraps, so the
            // queue is emptied each time. Chunks queued after the last round are not part of the
            // result.
            for (Chunk& chunk : TakeAll(capture)) {
                chunks.push_back(std::move(chunk));
            }
        }
        EXPECT_TRUE(capture.StopBuffer());
        EXPECT_TRUE(capture.Stop());
        return chunks;
    }

    std::string directory;
    std::string wavPath;
    SoundDeviceChoice input = SoundDeviceChoice::Silence();  // the microphone Capture gives
};

// Each wake-up takes what was recorded since the last one: about one block, with the regions
// adding up to the audio captured without gaps, stamped with the current UTC time.
TEST_F(AudioCaptureTest, ToneCaptureGivesABlockOfAudioPerWakeUpWithUtcStamps) {
    input = SoundDeviceChoice::Tone(440);
    // At 16000 bytes a second the blocks last 0.12 s and 0.24 s.
    for (int blockSize : {1920, 3840}) {
        SCOPED_TRACE(blockSize);
        DebugTexts texts;
        CAudioCapture capture;
        const FILETIME before = Now();
        const std::vector<Chunk> chunks = Capture(capture, blockSize, 6);
        const FILETIME after = Now();

        const std::vector<int> regions = texts.RegionSizes();
        // The thread may take a further region before it is stopped, so the number of wake-ups is
        // only a lower bound.
        ASSERT_GE(regions.size(), 6u);
        long total = 0;
        for (int size : regions) {
            EXPECT_GT(size, 0);
            // Two blocks are the whole ring, 7680 bytes for blocks of 3840, and one region cannot
            // be larger than that.
            EXPECT_LE(size, 2 * blockSize);
            total += size;
        }
        // A late wake-up takes more and the next one less; on average, one block.
        const double mean = static_cast<double>(total) / static_cast<double>(regions.size());
        // For 1920-byte blocks the mean must lie between 1440 and 2592 bytes, for 3840-byte blocks
        // between 2880 and 5184.
        EXPECT_GT(mean, blockSize * 0.75);
        EXPECT_LT(mean, blockSize * 1.35);

        ASSERT_GE(chunks.size(), 6u);
        FILETIME previous = 0;
        for (const Chunk& chunk : chunks) {
            // Whole 500-sample ADPCM blocks.
            EXPECT_EQ(chunk.data.size() % kAdpcmBlockBytes, 0u);
            const FILETIME stamp = AsFileTime(chunk.stamp);
            EXPECT_GE(stamp, before);
            EXPECT_LE(stamp, after);
            // Equal stamps are allowed because a region that wraps gives two chunks with the same
            // stamp.
            EXPECT_GE(stamp, previous);
            previous = stamp;
        }
        // A tone is not silence: the header samples of some block are far from zero.
        int loud = 0;
        for (const Chunk& chunk : chunks) {
            for (size_t at = 0; at + kAdpcmBlockBytes <= chunk.data.size();
                 at += kAdpcmBlockBytes) {
                // The first header sample starts at byte 3, after the predictor byte and the
                // 2-byte delta. One loud block is enough, since a block may happen to begin where
                // the tone crosses zero.
                loud += std::abs(Sample(&chunk.data[at + 3])) > 1000 ? 1 : 0;
            }
        }
        EXPECT_GT(loud, 0);
        EXPECT_EQ(capture.ChunkCount(), 0);
    }
}

TEST_F(AudioCaptureTest, WavCaptureCarriesTheFilesSamples) {
    // One second of audio: four blocks of 3840 bytes need 4 * 1920 = 7680 of these 8000 samples.
    WriteConstantWav(wavPath, 4321, 8000);
    input = SoundDeviceChoice::Wav(wavPath);
    CAudioCapture capture;
    const std::vector<Chunk> chunks = Capture(capture, 3840, 4);
    ASSERT_GE(chunks.size(), 4u);
    for (const Chunk& chunk : chunks) {
        ASSERT_GE(chunk.data.size(), static_cast<size_t>(kAdpcmBlockBytes));
        EXPECT_EQ(Sample(&chunk.data[3]), 4321);
        EXPECT_EQ(Sample(&chunk.data[5]), 4321);
    }
}

struct InitFailureCase {
    SoundDeviceChoice input;
    int blockSize;
    // Compared with the whole debug text, so the space and line break at its end count.
    std::string text;
};

TEST_F(AudioCaptureTest, InitFailuresWriteTheirTextAndNothingStarts) {
    const InitFailureCase cases[] = {
        {{SoundDeviceKind::kAlsa, "nosuchdevice", 0.0},
         1920,
         "Can't Initialize the DSound Capture system \n"},
        {{SoundDeviceKind::kInvalid, "nosuchbackend", 0.0},
         1920,
         "Can't Initialize the DSound Capture system \n"},
        // A buffer of 0 bytes is refused with DSERR_INVALIDPARAM.
        {SoundDeviceChoice::Silence(), 0, "Error -2147024809\n"},
    };
    for (const InitFailureCase& c : cases) {
        SCOPED_TRACE(c.input.Text());
        DebugTexts texts;
        CAudioCapture capture;
        capture.SetDevice(c.input);
        // The limit below covers everything from Init to the last wait. A Stop that waited for a
        // capture thread which was never started would exceed it.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(capture.Init(c.blockSize));
        EXPECT_EQ(texts.CountOf(c.text), 1);
        capture.Start();
        EXPECT_EQ(texts.CountOf("Capture Buffer Start fail\n"), 1);
        EXPECT_TRUE(capture.StopBuffer());
        EXPECT_TRUE(capture.Stop());
        // A wait of 0 ms only asks whether the event is set. It must be, so that anyone waiting
        // for a block is released although no capture ran.
        EXPECT_EQ(WaitForSingleObject(&capture.blockDoneEvent, 0), WAIT_OBJECT_0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

TEST_F(AudioCaptureTest, StopOfAnEngineNeverPreparedSignalsBlockDone) {
    CAudioCapture capture;
    EXPECT_TRUE(capture.Stop());
    EXPECT_EQ(WaitForSingleObject(&capture.blockDoneEvent, 0), WAIT_OBJECT_0);
    // The pointer and the length start with values GetChunk would not give here, so the checks
    // below prove that it clears both when there is no chunk.
    BYTE* buffer = reinterpret_cast<BYTE*>(&capture);
    DWORD length = 99;
    SYSTEMTIME stamp{};
    EXPECT_FALSE(capture.GetChunk(&buffer, &length, &stamp));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0u);
}

// While one Stop waits for the capture thread (held here in its region step), another Stop
// returns FALSE at once, after signalling blockDoneEvent; the first completes once the
// thread is let go. Both are started together, so either may be the one that waits.
TEST_F(AudioCaptureTest, SecondStopWhileOneRunsReturnsFalse) {
    DebugTexts texts(kRegionText);
    CAudioCapture capture;
    capture.SetDevice(SoundDeviceChoice::Silence());
    ASSERT_TRUE(capture.Init(1920));
    capture.Start();
    // Both Stop calls must come after this point. Only when the thread is known to be held is the
    // first of them sure to have to wait.
    ASSERT_EQ(texts.held.get_future().wait_for(5s), std::future_status::ready);

    // The async policy gives each call its own thread at once. A deferred call would not run until
    // its result was asked for, and the two would never overlap.
    std::future<BOOL> stops[2] = {
        std::async(std::launch::async, [&] { return capture.Stop(); }),
        std::async(std::launch::async, [&] { return capture.Stop(); }),
    };
    int done = -1;
    // Polls both calls in turn for 5 ms each, so the test gives up after about 10 s if neither
    // returns.
    for (int i = 0; i < 1000 && done < 0; ++i) {
        for (int k = 0; k < 2; ++k) {
            if (stops[k].wait_for(5ms) == std::future_status::ready) {
                done = k;
                break;
            }
        }
    }
    ASSERT_GE(done, 0) << "neither Stop returned while the other waited";
    EXPECT_FALSE(stops[done].get());
    EXPECT_EQ(stops[1 - done].wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(WaitForSingleObject(&capture.blockDoneEvent, 0), WAIT_OBJECT_0);
    // The remaining Stop waits for the capture thread, which can finish only after this.
    texts.release.set_value();
    ASSERT_EQ(stops[1 - done].wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(stops[1 - done].get());
}

// A ring whose read position the test sets; Lock hands out its own bytes in one or two
// parts.
class FakeCaptureBuffer : public IDirectSoundCaptureBuffer {
  public:
    explicit FakeCaptureBuffer(DWORD size) : ring(size, 0) {}
    ~FakeCaptureBuffer() override = default;

    // The ring lives on the test's stack, so references are not counted and Release destroys
    // nothing.
    DWORD AddRef() override { return 1; }
    DWORD Release() override { return 1; }
    HRESULT QueryInterface(DSIID, void**) override { return DSERR_NOINTERFACE; }
    HRESULT GetCurrentPosition(DWORD* capture, DWORD* read) override {
        if (failPosition) {
            return DSERR_GENERIC;
        }
        if (capture != nullptr) {
            *capture = readPosition;
        }
        if (read != nullptr) {
            *read = readPosition;
        }
        return DS_OK;
    }
    HRESULT Lock(DWORD offset, DWORD bytes, void** audio1, DWORD* bytes1, void** audio2,
                 DWORD* bytes2, DWORD) override {
        // Counted before the arguments are examined, so a refused call counts too. The "lock
        // refused" case expects 1 for this reason.
        ++locks;
        if (failLock || offset >= ring.size() || bytes == 0 || bytes > ring.size()) {
            return DSERR_INVALIDPARAM;
        }
        // The first part runs at most to the end of the ring and the rest starts again at its
        // beginning. For 2780 bytes from 6000 in a ring of 7680 the parts are 1680 and 1100 bytes.
        // Without a wrap the second part is null with length 0.
        const DWORD first = std::min<DWORD>(bytes, static_cast<DWORD>(ring.size()) - offset);
        *audio1 = ring.data() + offset;
        *bytes1 = first;
        *audio2 = first < bytes ? ring.data() : nullptr;
        *bytes2 = bytes - first;
        return DS_OK;
    }
    HRESULT Unlock(void*, DWORD, void*, DWORD) override {
        ++unlocks;
        return DS_OK;
    }
    HRESULT Start(DWORD) override { return DS_OK; }
    HRESULT Stop() override { return DS_OK; }
    HRESULT GetStatus(DWORD* status) override {
        *status = 0;
        return DS_OK;
    }

    // `from` and `to` are byte offsets, so 6000 to 7680 makes 840 samples. The loop condition
    // leaves out a last single byte that could not hold a whole sample.
    void Fill(DWORD from, DWORD to, int16_t value) {
        for (DWORD at = from; at + 1 < to; at += 2) {
            ring[at] = static_cast<BYTE>(value & 0xFF);
            ring[at + 1] = static_cast<BYTE>((value >> 8) & 0xFF);
        }
    }

    std::vector<BYTE> ring;
    DWORD readPosition = 0;
    bool failPosition = false;
    bool failLock = false;
    int locks = 0;
    int unlocks = 0;
};

class CaptureRegionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Code 1 selects MS ADPCM, whose block headers the tests read. The source format is mono,
        // 16 bits, 8000 samples a second, matching the samples Fill writes.
        compressor.SetCompressType(1);
        compressor.SetSourceFormat(WAVEFORMATEX{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0});
    }
    // Takes chunks directly from the compressor, in the order they were queued. Each buffer is
    // copied before ReleaseGlobalBuffer gives it up.
    std::vector<Chunk> Chunks() {
        std::vector<Chunk> chunks;
        while (compressor.ChunkCount() > 0) {
            BYTE* buffer = nullptr;
            DWORD length = 0;
            Chunk chunk;
            compressor.GetChunk(&buffer, &length, &chunk.stamp);
            chunk.data.assign(buffer, buffer + length);
            ReleaseGlobalBuffer(buffer);
            chunks.push_back(std::move(chunk));
        }
        return chunks;
    }
    CAudioCompressor compressor;
};

// In a 7680-byte ring (3840-byte blocks), audio from 6000 to the end and then from 0 to 1100
// yields two chunks with one stamp: the tail (840 samples of 111) first, then the start (550
// samples of 222).
TEST_F(CaptureRegionTest, WrappingRegionGivesTheTailThenTheStartWithOneStamp) {
    FakeCaptureBuffer ring(7680);
    ring.Fill(6000, 7680, 111);
    ring.Fill(0, 1100, 222);
    // Marks the part of the ring outside the region, so a chunk that begins in the wrong place
    // would show -5 in its header.
    ring.Fill(1100, 6000, -5);
    ring.readPosition = 1100;
    const FILETIME before = Now();
    // The returned 1100 is the read position, where the next region has to begin.
    EXPECT_EQ(TakeCapturedRegion(&ring, 7680, 6000, compressor), 1100u);
    const FILETIME after = Now();
    const std::vector<Chunk> chunks = Chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(Sample(&chunks[0].data[3]), 111);
    EXPECT_EQ(Sample(&chunks[1].data[3]), 222);
    EXPECT_EQ(std::memcmp(&chunks[0].stamp, &chunks[1].stamp, sizeof(SYSTEMTIME)), 0);
    EXPECT_GE(AsFileTime(chunks[0].stamp), before);
    EXPECT_LE(AsFileTime(chunks[0].stamp), after);
    // Both parts came from one Lock, so a single Unlock must give them back together.
    EXPECT_EQ(ring.unlocks, 1);
}

TEST_F(CaptureRegionTest, RegionWithinTheRingGivesOneChunk) {
    FakeCaptureBuffer ring(7680);
    ring.Fill(3840, 7680, 333);
    ring.readPosition = 0;  // the end of the ring: the capture position wrapped
    // The region is 3840 to 7680 with nothing after the wrap. The empty second part must not
    // become a chunk of its own.
    EXPECT_EQ(TakeCapturedRegion(&ring, 7680, 3840, compressor), 0u);
    const std::vector<Chunk> chunks = Chunks();
    ASSERT_EQ(chunks.size(), 1u);
    // 1920 samples fill three blocks of 500 and part of a fourth, so the check holds whether or
    // not the rest is in this chunk.
    EXPECT_GE(chunks[0].data.size(), 3u * kAdpcmBlockBytes);  // 1920 samples
    EXPECT_EQ(Sample(&chunks[0].data[3]), 333);
}

struct NothingTakenCase {
    const char* name;
    DWORD readPosition;
    bool failPosition;
    bool failLock;
    // The number of Lock calls expected: none when the step gives up before it needs the ring's
    // bytes.
    int locks;
};

TEST_F(CaptureRegionTest, NothingIsTakenWhenTheRegionCannotBeRead) {
    const NothingTakenCase cases[] = {
        {"empty region", 2500, false, false, 0},
        {"no read position", 4000, true, false, 0},
        {"lock refused", 4000, false, true, 1},
    };
    for (const NothingTakenCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCaptureBuffer ring(7680);
        ring.readPosition = c.readPosition;
        ring.failPosition = c.failPosition;
        ring.failLock = c.failLock;
        // Each case starts at 2500 and must get 2500 back, so the next call starts from the same
        // place and no audio is skipped. A read position equal to the start means an empty region,
        // not a full ring of 7680 bytes.
        EXPECT_EQ(TakeCapturedRegion(&ring, 7680, 2500, compressor), 2500u);
        EXPECT_EQ(compressor.ChunkCount(), 0);
        EXPECT_EQ(ring.locks, c.locks);
        // Even the refused Lock must not be followed by an Unlock, since it handed out no memory.
        EXPECT_EQ(ring.unlocks, 0);
    }
}

}  // namespace
