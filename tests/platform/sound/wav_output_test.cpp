// The `wav:PATH` output: every sample the cursor passes reaches the file, in order, with the
// buffer's volume, as a WAV file that ffprobe and sox read.

#include <cmath>
#include <cstring>
#include <thread>

#include "sound_test_support.h"

namespace {

constexpr DWORD kFlags =
    DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_CTRLVOLUME;
constexpr DWORD kGenerous = 5000;

// The tests call Open themselves, since the buffer size differs, and may call it again after
// Close. The file is complete for reading once Close has released both objects.
class WavOutputTest : public ::testing::Test {
  protected:
    // A failed ASSERT returns only from Open, so callers wrap it in ASSERT_NO_FATAL_FAILURE before
    // they touch the buffer.
    void Open(DWORD bytes) {
        const SoundDeviceChoice file = SoundDeviceChoice::Wav(path);
        ASSERT_EQ(DirectSoundCreate(&file, &device, nullptr), DS_OK);
        format = MonoPcm16();
        DSBUFFERDESC description{};
        description.dwSize = sizeof(description);
        description.dwFlags = kFlags;
        description.dwBufferBytes = bytes;
        description.lpwfxFormat = &format;
        ASSERT_EQ(device->CreateSoundBuffer(&description, &buffer, nullptr), DS_OK);
    }

    void Notify(const std::vector<DSBPOSITIONNOTIFY>& positions) {
        SetNotifications(buffer, positions);
    }

    // `offset` is in bytes, so sample n of the buffer is at 2 * n.
    void Write(DWORD offset, const std::vector<int16_t>& samples) {
        void *audio1 = nullptr, *audio2 = nullptr;
        DWORD bytes1 = 0, bytes2 = 0;
        const std::vector<BYTE> bytes = Bytes(samples);
        ASSERT_EQ(buffer->Lock(offset, static_cast<DWORD>(bytes.size()), &audio1, &bytes1, &audio2,
                               &bytes2, 0),
                  DS_OK);
        std::memcpy(audio1, bytes.data(), bytes1);
        // A range that runs past the end continues at the start of the ring; otherwise there is no
        // second part to copy.
        if (bytes2 > 0) {
            std::memcpy(audio2, bytes.data() + bytes1, bytes2);
        }
        ASSERT_EQ(buffer->Unlock(audio1, bytes1, audio2, bytes2), DS_OK);
    }

    // Releases buffer and device: the file is finished now.
    void Close() {
        // Cleared pointers keep TearDown from releasing twice.
        buffer->Release();
        buffer = nullptr;
        device->Release();
        device = nullptr;
    }

    void TearDown() override {
        if (buffer != nullptr) {
            buffer->Release();
        }
        if (device != nullptr) {
            device->Release();
        }
    }

    // Must be declared before `path`, which is built from it. As a member it is removed only after
    // TearDown has released the device that writes into it.
    TempFolder folder;
    const std::string path = folder / "played.wav";
    WAVEFORMATEX format{};
    IDirectSound* device = nullptr;
    IDirectSoundBuffer* buffer = nullptr;
};

// Each sample's value is its number, so a lost, repeated or misplaced sample shows up in a
// comparison.
std::vector<int16_t> Counting(int from, int count) {
    std::vector<int16_t> samples(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        samples[static_cast<size_t>(i)] = static_cast<int16_t>(from + i);
    }
    return samples;
}

TEST_F(WavOutputTest, HoldsWhatWasWrittenInOrderAsRefilledHalvesPlay) {
    // Two halves of 1000 samples (125 ms each), refilled as an engine does: each time the
    // cursor leaves a half, the next block goes into it.
    ASSERT_NO_FATAL_FAILURE(Open(4000));
    CEvent half0(FALSE, FALSE), half1(FALSE, FALSE), stopped(FALSE, FALSE);
    // Byte 1999 is the last of the first half and byte 3999 the last of the second.
    Notify({{1999, &half0}, {3999, &half1}, {DSBPN_OFFSETSTOP, &stopped}});
    Write(0, Counting(0, 1000));
    Write(2000, Counting(1000, 1000));
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    CEvent* halves[] = {&half0, &half1};
    // The first 2000 samples are already in the buffer, so the refills continue from there and end
    // at 8000.
    int next = 2000;
    for (int refill = 0; refill < 6; ++refill) {
        const DWORD woken = WaitForMultipleObjects(2, halves, kGenerous);
        // The halves must end in turn: even refills follow the first half, odd ones the second.
        ASSERT_EQ(woken, static_cast<DWORD>(refill % 2));
        // The half just left is free for 125 ms, until the cursor comes back to it.
        Write(2000 * woken, Counting(next, 1000));
        next += 1000;
    }
    ASSERT_EQ(buffer->Stop(), DS_OK);
    ASSERT_EQ(WaitForSingleObject(&stopped, 0), WAIT_OBJECT_0);
    Close();

    const std::vector<int16_t> played = WavSamples(ReadWholeFile(path));
    // At least the six halves the cursor left; no more than was written.
    EXPECT_GE(played.size(), 6000u);
    EXPECT_LE(played.size(), static_cast<size_t>(next));
    for (size_t i = 0; i < played.size(); ++i) {
        // At most 8000 samples were written, so the index always fits into 16 bits.
        ASSERT_EQ(played[i], static_cast<int16_t>(i)) << "sample " << i;
    }

    int status = 0;
    const std::string probe = RunCommand(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 '" +
            path + "'",
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(probe, "pcm_s16le,8000,1\n");
    const std::string soxSamples = RunCommand("sox --i -s '" + path + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::stoul(soxSamples), played.size());
    // sox prints its statistics on standard error, hence the redirection. Only the status counts:
    // sox could read the file to its end.
    RunCommand("sox -V1 '" + path + "' -n stat 2>&1", &status);
    EXPECT_EQ(status, 0);
}

TEST_F(WavOutputTest, TheVolumeScalesTheSamples) {
    struct Case {
        LONG volume;
        double factor;
    };
    const std::vector<int16_t> loud = {10000, -10000, 32767, -32768, 1234, 0, -1, 20000};
    // The factor is 10 to the power of volume / 2000: -600 gives about 0.5 and -2000 gives 0.1. At
    // -10000 the formula would leave at most 0.33 of the loudest sample, so 0 is within the
    // tolerance.
    for (const Case& c : {Case{0, 1.0}, Case{-600, std::pow(10.0, -0.3)}, Case{-2000, 0.1},
                          Case{-6000, 0.001}, Case{-10000, 0.0}}) {
        SCOPED_TRACE(c.volume);
        ASSERT_NO_FATAL_FAILURE(Open(1600));
        CEvent stopped(FALSE, FALSE);
        Notify({{DSBPN_OFFSETSTOP, &stopped}});
        std::vector<int16_t> pattern;
        // 100 times 8 samples fill the 1600 bytes exactly.
        for (int i = 0; i < 100; ++i) {
            pattern.insert(pattern.end(), loud.begin(), loud.end());
        }
        Write(0, pattern);
        ASSERT_EQ(buffer->SetVolume(c.volume), DS_OK);
        ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);  // once through, then it stops
        ASSERT_EQ(WaitForSingleObject(&stopped, kGenerous), WAIT_OBJECT_0);
        Close();
        const std::vector<int16_t> played = WavSamples(ReadWholeFile(path));
        // One pass gives exactly 800 samples. As every case uses the same path, this also shows
        // that opening it starts the file anew.
        ASSERT_EQ(played.size(), pattern.size());
        for (size_t i = 0; i < played.size(); ++i) {
            // One step of tolerance leaves the way of rounding open.
            ASSERT_NEAR(played[i], pattern[i] * c.factor, 1.0) << "sample " << i;
        }
    }
}

TEST_F(WavOutputTest, TheHeaderIsCurrentWhenPlayingStopsAndTheFileGrowsOnLaterPlays) {
    ASSERT_NO_FATAL_FAILURE(Open(800));  // 50 ms
    CEvent stopped(FALSE, FALSE);
    Notify({{DSBPN_OFFSETSTOP, &stopped}});
    Write(0, Counting(0, 400));
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    ASSERT_EQ(WaitForSingleObject(&stopped, kGenerous), WAIT_OBJECT_0);
    // The device is still open: what has played so far is already a whole WAV file.
    std::vector<BYTE> file;
    // The stop notification may come before the file is written, so the test looks again every 10
    // ms, for about 5 seconds at most, until header and 800 bytes are there.
    for (int look = 0; look < 500 && file.size() < 44 + 800; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        file = ReadWholeFile(path);
    }
    EXPECT_EQ(WavSamples(file), Counting(0, 400));

    // The buffer ended at its start, so the same 400 samples play again and must follow the first
    // ones, under a header that counts all 800.
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    ASSERT_EQ(WaitForSingleObject(&stopped, kGenerous), WAIT_OBJECT_0);
    Close();
    std::vector<int16_t> twice = Counting(0, 400);
    twice.insert(twice.end(), twice.begin(), twice.end());
    EXPECT_EQ(WavSamples(ReadWholeFile(path)), twice);
}

}  // namespace
