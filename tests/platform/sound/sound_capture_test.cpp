// The capture device and buffer on the clock backends: tone:, wav: and silence give the
// expected audio, notifications come at the ends of the blocks, locks wrap in two parts.

#include <cmath>
#include <cstring>
#include <numbers>

#include "sound_test_support.h"

namespace {

// Milliseconds a wait may last before its test fails; the longest recording awaited here takes 500
// ms.
constexpr DWORD kGenerous = 5000;

// The tone expected at sample n: half of full scale, 8000 samples a second, phase 0 at the start.
// At 1000 Hz a period is 8 samples, so n = 2 is the peak, about 16384.
int16_t ToneSample(double hertz, size_t n) {
    return static_cast<int16_t>(
        std::lround(0.5 * 32767.0 * std::sin(2.0 * std::numbers::pi * hertz * n / 8000.0)));
}

// Open fills device and buffer, the helpers work on buffer, and TearDown releases whatever is
// still set. A test that releases one itself must set the pointer to null.
class CaptureTest : public ::testing::Test {
  protected:
    // The result tells which step refused only together with the members: if the buffer is
    // refused, device stays open and a test may go on with it.
    HRESULT Open(const SoundDeviceChoice& input, DWORD bytes, WAVEFORMATEX wanted = MonoPcm16()) {
        const HRESULT created = DirectSoundCaptureCreate(&input, &device, nullptr);
        if (FAILED(created)) {
            return created;
        }
        format = wanted;
        DSCBUFFERDESC description{};
        description.dwSize = sizeof(description);
        description.dwFlags = DSCBCAPS_WAVEMAPPED;
        description.dwBufferBytes = bytes;
        description.lpwfxFormat = &format;
        return device->CreateCaptureBuffer(&description, &buffer, nullptr);
    }

    void Notify(const std::vector<DSBPOSITIONNOTIFY>& positions) {
        SetNotifications(buffer, positions);
    }

    // The samples of `bytes` bytes from `offset`, however many parts the lock gives.
    std::vector<int16_t> Read(DWORD offset, DWORD bytes, int* parts = nullptr) {
        void *audio1 = nullptr, *audio2 = nullptr;
        DWORD bytes1 = 0, bytes2 = 0;
        EXPECT_EQ(buffer->Lock(offset, bytes, &audio1, &bytes1, &audio2, &bytes2, 0), DS_OK);
        std::vector<int16_t> samples = Samples(static_cast<BYTE*>(audio1), bytes1);
        // The second part is empty unless the range runs past the buffer's end. Appending it puts
        // the samples back in the order they were captured.
        if (bytes2 > 0) {
            const std::vector<int16_t> tail = Samples(static_cast<BYTE*>(audio2), bytes2);
            samples.insert(samples.end(), tail.begin(), tail.end());
        }
        if (parts != nullptr) {
            *parts = bytes2 > 0 ? 2 : 1;
        }
        EXPECT_EQ(buffer->Unlock(audio1, bytes1, audio2, bytes2), DS_OK);
        return samples;
    }

    void TearDown() override {
        if (buffer != nullptr) {
            buffer->Release();
        }
        if (device != nullptr) {
            device->Release();
        }
    }

    TempFolder folder;
    WAVEFORMATEX format{};
    IDirectSoundCapture* device = nullptr;
    IDirectSoundCaptureBuffer* buffer = nullptr;
};

TEST_F(CaptureTest, AToneTakenBlockByBlockIsOneUnbrokenSineWave) {
    // Two blocks of 1920 bytes (120 ms each), read as the capture engine does: at each
    // notification, everything from where the last read ended up to the read position.
    ASSERT_EQ(Open(SoundDeviceChoice::Tone(1000), 3840), DS_OK);
    CEvent half(FALSE, FALSE), end(FALSE, FALSE), stopped(FALSE, FALSE);
    // Offsets 1919 and 3839 are the last bytes of the two blocks.
    Notify({{1919, &half}, {3839, &end}, {DSBPN_OFFSETSTOP, &stopped}});
    ASSERT_EQ(buffer->Start(DSCBSTART_LOOPING), DS_OK);
    DWORD status = 0;
    buffer->GetStatus(&status);
    EXPECT_EQ(status, DSCBSTATUS_CAPTURING | DSCBSTATUS_LOOPING);

    CEvent* events[] = {&half, &end, &stopped};
    std::vector<int16_t> taken;
    DWORD nextOffset = 0;
    for (int block = 0; block < 6; ++block) {
        // Even passes must wake for half and odd ones for end. An early stop would give index 2
        // and fail.
        ASSERT_EQ(WaitForMultipleObjects(3, events, kGenerous),
                  WAIT_OBJECT_0 + static_cast<DWORD>(block % 2));
        DWORD capture = 0, read = 0;
        ASSERT_EQ(buffer->GetCurrentPosition(&capture, &read), DS_OK);
        EXPECT_EQ(capture, read);
        // The distance from the last read, around the ring: from 1924 to a read position of 4 it
        // is 5764 - 1924 = 3840, or 0 after the modulo, while from 1920 it is 4. A full lap
        // therefore looks like nothing new, so a reader must never fall that far behind.
        const DWORD count = (read + 3840 - nextOffset) % 3840;
        // Past the block's end, and not yet a whole block further.
        const DWORD blockEnd = block % 2 == 0 ? 1920 : 0;
        // After the first block a read position of 1930 gives 10 and passes. One of 1900, short of
        // the end, gives 3820 and fails.
        EXPECT_LT((read + 3840 - blockEnd) % 3840, 1920u) << "read " << read;
        if (count > 0) {
            const std::vector<int16_t> part = Read(nextOffset, count);
            taken.insert(taken.end(), part.begin(), part.end());
        }
        nextOffset = read;
    }
    ASSERT_EQ(buffer->Stop(), DS_OK);
    EXPECT_EQ(WaitForSingleObject(&stopped, 0), WAIT_OBJECT_0);
    buffer->GetStatus(&status);
    EXPECT_EQ(status, 0u);

    // Six blocks are nominally 5760 samples; at least 4800 are required, so the comparison below
    // can't pass on a nearly empty recording.
    ASSERT_GE(taken.size(), 5u * 960);
    for (size_t n = 0; n < taken.size(); ++n) {
        // n counts across all blocks, so a single sample lost or repeated at a seam shifts the
        // phase of everything after it. The tolerance of 1 allows for rounding.
        ASSERT_NEAR(taken[n], ToneSample(1000.0, n), 1) << "sample " << n;
    }
}

TEST_F(CaptureTest, AWavFileIsCapturedLoopedAndALockPastTheEndWrapsInTwoParts) {
    std::vector<int16_t> ramp(1000);
    for (size_t i = 0; i < ramp.size(); ++i) {
        // Rises from -15000 to 14970. The subtraction wraps in size_t for small i, and the cast
        // brings back the negative value.
        ramp[i] = static_cast<int16_t>(i * 30 - 15000);
    }
    WriteWholeFile(folder / "in.wav", MakeWav(ramp));
    ASSERT_EQ(Open(SoundDeviceChoice::Wav(folder / "in.wav"), 8000),
              DS_OK);  // 4000 samples, 500 ms
    CEvent stopped(FALSE, FALSE);
    Notify({{DSBPN_OFFSETSTOP, &stopped}});
    ASSERT_EQ(buffer->Start(0), DS_OK);  // no looping: it stops when full
    ASSERT_EQ(WaitForSingleObject(&stopped, kGenerous), WAIT_OBJECT_0);
    // Start at 1, so the zeros checked below must come from the call: a full buffer leaves both
    // positions wrapped to the beginning.
    DWORD capture = 1, read = 1;
    buffer->GetCurrentPosition(&capture, &read);
    EXPECT_EQ(capture, 0u);
    EXPECT_EQ(read, 0u);

    const std::vector<int16_t> whole = Read(0, 8000);
    ASSERT_EQ(whole.size(), 4000u);
    for (size_t i = 0; i < whole.size(); ++i) {
        // The buffer holds the 1000-sample file four times over; sample 2500, for example, must
        // equal ramp[500], which is 0.
        ASSERT_EQ(whole[i], ramp[i % 1000]) << "sample " << i;
    }
    int parts = 0;
    // Bytes 7000 to 8999 of an 8000-byte buffer: 1000 bytes at the end, then 1000 from the start.
    // In samples that is 3500 to 3999 followed by 0 to 499.
    const std::vector<int16_t> wrapped = Read(7000, 2000, &parts);
    EXPECT_EQ(parts, 2);
    std::vector<int16_t> expected(whole.begin() + 3500, whole.end());
    expected.insert(expected.end(), whole.begin(), whole.begin() + 500);
    EXPECT_EQ(wrapped, expected);
}

TEST_F(CaptureTest, SilenceIsZeroesAndEightBitSilenceIsTheMiddleValue) {
    ASSERT_EQ(Open(SoundDeviceChoice::Silence(), 1600), DS_OK);
    CEvent stopped(FALSE, FALSE);
    Notify({{DSBPN_OFFSETSTOP, &stopped}});
    void* audio = nullptr;
    DWORD bytes = 0;
    ASSERT_EQ(buffer->Lock(0, 0, &audio, &bytes, nullptr, nullptr, DSCBLOCK_ENTIREBUFFER), DS_OK);
    // Filled with a value that isn't silence, so the zeros found later must have been written by
    // the capture.
    std::memset(audio, 0x55, bytes);
    buffer->Unlock(audio, bytes, nullptr, 0);
    ASSERT_EQ(buffer->Start(0), DS_OK);
    ASSERT_EQ(WaitForSingleObject(&stopped, kGenerous), WAIT_OBJECT_0);
    for (int16_t sample : Read(0, 1600)) {
        ASSERT_EQ(sample, 0);
    }
    // A device holds one capture buffer at a time, so this one has to go before the 8-bit one is
    // made. The null keeps TearDown from releasing it twice if that creation fails.
    buffer->Release();
    buffer = nullptr;

    const WAVEFORMATEX eightBit = {WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
    format = eightBit;
    DSCBUFFERDESC description{};
    description.dwSize = 28;  // the original layout's size is taken too
    description.dwBufferBytes = 800;
    description.lpwfxFormat = &format;
    ASSERT_EQ(device->CreateCaptureBuffer(&description, &buffer, nullptr), DS_OK);
    // The same event serves again, since the wait above reset it.
    Notify({{DSBPN_OFFSETSTOP, &stopped}});
    ASSERT_EQ(buffer->Start(0), DS_OK);
    ASSERT_EQ(WaitForSingleObject(&stopped, kGenerous), WAIT_OBJECT_0);
    ASSERT_EQ(buffer->Lock(0, 800, &audio, &bytes, nullptr, nullptr, 0), DS_OK);
    for (DWORD i = 0; i < bytes; ++i) {
        // 8-bit PCM is unsigned, so its silence is the midpoint 0x80 and not 0.
        ASSERT_EQ(static_cast<BYTE*>(audio)[i], 0x80);
    }
    buffer->Unlock(audio, bytes, nullptr, 0);
}

TEST_F(CaptureTest, WavFilesOfAnotherKindAreRefused) {
    struct Case {
        const char* what;
        std::vector<BYTE> file;
    };
    std::vector<BYTE> noData = MakeWav({});
    std::vector<BYTE> truncated = MakeWav({1, 2, 3});
    // In a plain WAV file the body of the format chunk spans bytes 20 to 35, so a file of 30 bytes
    // ends inside it.
    truncated.resize(30);
    const Case cases[] = {
        {"stereo", MakeWav({1, 2, 3, 4}, 8000, 2)},
        {"44100 Hz", MakeWav({1, 2, 3, 4}, 44100)},
        {"no samples", noData},
        {"cut in its format", truncated},
        {"not RIFF", std::vector<BYTE>(100, 'x')},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        WriteWholeFile(folder / "bad.wav", c.file);
        const SoundDeviceChoice bad = SoundDeviceChoice::Wav(folder / "bad.wav");
        IDirectSoundCapture* refused = nullptr;
        // A bad file is refused when the device is created, before a buffer is asked for.
        EXPECT_EQ(DirectSoundCaptureCreate(&bad, &refused, nullptr), DSERR_BADFORMAT) << c.what;
        EXPECT_EQ(refused, nullptr);
    }
    // A good file, but a buffer of another format.
    WriteWholeFile(folder / "good.wav", MakeWav({1, 2, 3, 4}));
    WAVEFORMATEX wide = MonoPcm16();
    wide.nSamplesPerSec = 16000;
    // Kept consistent with the rate, 16000 samples of 2 bytes, so the format is valid in itself
    // and only differs from the file's.
    wide.nAvgBytesPerSec = 32000;
    EXPECT_EQ(Open(SoundDeviceChoice::Wav(folder / "good.wav"), 3840, wide), DSERR_BADFORMAT);
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(CaptureTest, AToneAboveHalfTheSampleRateIsRefused) {
    // 4000 Hz is exactly half of 8000, so the limit itself is refused too: each sample would fall
    // on a zero crossing and the tone would be silent. The refusal comes from the buffer, which
    // leaves the device open.
    EXPECT_EQ(Open(SoundDeviceChoice::Tone(4000), 3840), DSERR_BADFORMAT);
    EXPECT_EQ(buffer, nullptr);
    // The device stays usable for a format that can carry the tone.
    WAVEFORMATEX wide = MonoPcm16();
    wide.nSamplesPerSec = 16000;
    wide.nAvgBytesPerSec = 32000;
    format = wide;
    DSCBUFFERDESC description{};
    description.dwSize = sizeof(description);
    description.dwBufferBytes = 3840;
    description.lpwfxFormat = &format;
    EXPECT_EQ(device->CreateCaptureBuffer(&description, &buffer, nullptr), DS_OK);
    // While the first buffer exists, the device refuses a second one, even with the same
    // description.
    IDirectSoundCaptureBuffer* second = nullptr;
    EXPECT_EQ(device->CreateCaptureBuffer(&description, &second, nullptr), DSERR_ALLOCATED);
}

}  // namespace
