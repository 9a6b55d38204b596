// The real ALSA path, on a machine without a sound card: a temporary HOME whose .asoundrc
// makes ALSA's default device the file plugin over a `null` slave, writing what is played to
// one file and capturing from another.

#include <alsa/asoundlib.h>

#include <chrono>
#include <cstring>

#include "platform/debug/debug_output.h"
#include "sound_test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Milliseconds a wait may last before its test fails. The longest stretch of audio awaited in this
// file is 250 ms, which leaves ample room for a slow machine.
constexpr DWORD kGenerous = 5000;
constexpr DWORD kFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS |
                         DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLFREQUENCY;

// Consecutive values make each sample tell its own place, so a lost, repeated or swapped one is
// visible. The callers stay well inside the 16-bit range; beyond 32767 the cast would wrap.
std::vector<int16_t> Counting(int from, int count) {
    std::vector<int16_t> samples(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        samples[static_cast<size_t>(i)] = static_cast<int16_t>(from + i);
    }
    return samples;
}

class AlsaSoundTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The raw format has no header, so both files hold bare samples that can be compared byte
        // for byte.
        const std::string config =
            "pcm.!default {\n"
            "  type file\n"
            "  slave.pcm \"null\"\n"
            "  file \"" +
            played +
            "\"\n"
            "  infile \"" +
            captured +
            "\"\n"
            "  format \"raw\"\n"
            "}\n";
        const std::vector<BYTE> bytes(config.begin(), config.end());
        WriteWholeFile(home / ".asoundrc", bytes);
        setenv("HOME", home.path.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        // A value inherited from the caller's environment would point ALSA at another main
        // configuration, and the .asoundrc might then not be read.
        unsetenv("ALSA_CONFIG_PATH");
        // ALSA keeps its configuration once read: read it anew for this HOME.
        snd_config_update_free_global();
    }

    // Drops the cached configuration, which names files in this test's folder, so that nothing
    // later opens them by way of it.
    void TearDown() override { snd_config_update_free_global(); }

    // Takes over the caller's reference and releases it, so the interface must not be used
    // afterwards. The events named in the positions have to live as long as the buffer may signal
    // them.
    void Notify(IDirectSoundNotify* notify, const std::vector<DSBPOSITIONNOTIFY>& positions) {
        ASSERT_EQ(notify->SetNotificationPositions(static_cast<DWORD>(positions.size()),
                                                   positions.data()),
                  DS_OK);
        notify->Release();
    }

    // Uses EXPECT because gtest's ASSERT macros can't return from a function with a result; a
    // failure comes back as null and the caller has to check for it. The caller releases the
    // buffer first and then the device.
    IDirectSoundBuffer* OpenOutput(IDirectSound** device, DWORD bytes) {
        EXPECT_EQ(DirectSoundCreate(&alsaDefault, device, nullptr), DS_OK);
        if (*device == nullptr) {
            return nullptr;
        }
        EXPECT_EQ((*device)->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DS_OK);
        DSBUFFERDESC description{};
        description.dwSize = 36;
        description.dwFlags = kFlags;
        description.dwBufferBytes = bytes;
        description.lpwfxFormat = &format;
        IDirectSoundBuffer* buffer = nullptr;
        EXPECT_EQ((*device)->CreateSoundBuffer(&description, &buffer, nullptr), DS_OK);
        return buffer;
    }

    static void Write(IDirectSoundBuffer* buffer, DWORD offset,
                      const std::vector<int16_t>& samples) {
        const std::vector<BYTE> bytes = Bytes(samples);
        void* audio = nullptr;
        DWORD locked = 0;
        // No second part is asked for, so the range must not run past the end of the buffer. The
        // check of the locked size catches a range that was cut short.
        ASSERT_EQ(buffer->Lock(offset, static_cast<DWORD>(bytes.size()), &audio, &locked, nullptr,
                               nullptr, 0),
                  DS_OK);
        ASSERT_EQ(locked, bytes.size());
        std::memcpy(audio, bytes.data(), locked);
        ASSERT_EQ(buffer->Unlock(audio, locked, nullptr, 0), DS_OK);
    }

    // Must stay declared before the two paths, which are built from it during construction.
    TempFolder home;
    const std::string played = home / "played.raw";
    const std::string captured = home / "captured.raw";
    WAVEFORMATEX format = MonoPcm16();
    // ALSA's default device, which the .asoundrc above makes files.
    const SoundDeviceChoice alsaDefault{};
};

TEST_F(AlsaSoundTest, TheDefaultDeviceComesFromTheAsoundrcInHome) {
    // Loads the configuration anew, since SetUp threw the cached one away; the search below reads
    // the global tree this fills. The string found belongs to that tree and isn't freed here.
    ASSERT_GE(snd_config_update(), 0);
    snd_config_t* type = nullptr;
    ASSERT_GE(snd_config_search(snd_config, "pcm.default.type", &type), 0);
    const char* name = nullptr;
    ASSERT_GE(snd_config_get_string(type, &name), 0);
    EXPECT_STREQ(name, "file");
}

TEST_F(AlsaSoundTest, WhatIsPlayedReachesTheDeviceInRealTime) {
    IDirectSound* device = nullptr;
    IDirectSoundBuffer* buffer = OpenOutput(&device, 4000);  // 250 ms
    ASSERT_NE(buffer, nullptr);
    IDirectSoundNotify* notify = nullptr;
    ASSERT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)),
              DS_OK);
    CEvent stopped(FALSE, FALSE);
    // Play is called without looping below, so the stop comes by itself once the cursor reaches
    // the end of the buffer.
    Notify(notify, {{DSBPN_OFFSETSTOP, &stopped}});
    // Runs from -1000 to 999 and fills the 4000 bytes exactly, with negative samples as well as
    // positive ones.
    const std::vector<int16_t> samples = Counting(-1000, 2000);
    Write(buffer, 0, samples);
    // Taken before Play, so the measured time can't come out shorter than the playback. The limit
    // of 249 ms leaves one millisecond of slack.
    const auto start = steady_clock::now();
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    ASSERT_EQ(WaitForSingleObject(&stopped, kGenerous), WAIT_OBJECT_0);
    // The file plugin's null slave takes everything at once; the cursor keeps to the clock.
    EXPECT_GE(steady_clock::now() - start, milliseconds(249));
    buffer->Release();
    device->Release();
    // The whole file is compared, so neither missing samples nor padding after the end would pass.
    EXPECT_EQ(ReadWholeFile(played), Bytes(samples));
}

TEST_F(AlsaSoundTest, RefilledHalvesReachTheDeviceInOrder) {
    IDirectSound* device = nullptr;
    IDirectSoundBuffer* buffer = OpenOutput(&device, 4000);
    ASSERT_NE(buffer, nullptr);
    IDirectSoundNotify* notify = nullptr;
    ASSERT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)),
              DS_OK);
    CEvent half0(FALSE, FALSE), half1(FALSE, FALSE), stopped(FALSE, FALSE);
    // Offsets 1999 and 3999 are the last bytes of the two halves, each 1000 samples or 125 ms
    // long.
    Notify(notify, {{1999, &half0}, {3999, &half1}, {DSBPN_OFFSETSTOP, &stopped}});
    Write(buffer, 0, Counting(0, 1000));
    Write(buffer, 2000, Counting(1000, 1000));
    CEvent* halves[] = {&half0, &half1};
    const auto start = steady_clock::now();
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    int next = 2000;
    for (int refill = 0; refill < 4; ++refill) {
        const DWORD woken = WaitForMultipleObjects(2, halves, kGenerous);
        // The halves must end in turn: 0, 1, 0, 1. A missed or doubled notification breaks the
        // pattern.
        ASSERT_EQ(woken, static_cast<DWORD>(refill % 2));
        // Each refill has its own earliest time: the third, with refill at 2, may not come before
        // 374 ms.
        EXPECT_GE(steady_clock::now() - start, milliseconds(125 * (refill + 1) - 1));
        // woken is the index of the half just played, so the write goes to offset 0 or 2000 while
        // the cursor is in the other half. The first refill puts samples 2000 to 2999 at offset 0.
        Write(buffer, 2000 * woken, Counting(next, 1000));
        next += 1000;
    }
    ASSERT_EQ(buffer->Stop(), DS_OK);
    // A zero wait: the stop event has to be set by the time Stop returns.
    EXPECT_EQ(WaitForSingleObject(&stopped, 0), WAIT_OBJECT_0);
    buffer->Release();
    device->Release();
    const std::vector<BYTE> file = ReadWholeFile(played);
    const std::vector<int16_t> reached = Samples(file.data(), file.size());
    // The four halves the cursor left, and at most what was written.
    EXPECT_GE(reached.size(), 4000u);
    // next has grown to 6000 by now, 2000 written at first and four refills of 1000.
    EXPECT_LE(reached.size(), static_cast<size_t>(next));
    for (size_t i = 0; i < reached.size(); ++i) {
        // Counting began at 0, so a sample's value is its index. A half played again without its
        // refill would read 2000 too low.
        ASSERT_EQ(reached[i], static_cast<int16_t>(i)) << "sample " << i;
    }
}

TEST_F(AlsaSoundTest, WhatTheDeviceCapturesFillsTheBufferInRealTime) {
    // One second of audio, more than the 1920 samples the buffer takes, so the recording can't run
    // out during the test.
    const std::vector<int16_t> recorded = Counting(-4000, 8000);
    WriteWholeFile(captured, Bytes(recorded));
    IDirectSoundCapture* device = nullptr;
    ASSERT_EQ(DirectSoundCaptureCreate(&alsaDefault, &device, nullptr), DS_OK);
    DSCBUFFERDESC description{};
    description.dwSize = 28;
    description.dwFlags = DSCBCAPS_WAVEMAPPED;
    description.dwBufferBytes = 3840;  // 240 ms
    description.lpwfxFormat = &format;
    IDirectSoundCaptureBuffer* buffer = nullptr;
    ASSERT_EQ(device->CreateCaptureBuffer(&description, &buffer, nullptr), DS_OK);
    IDirectSoundNotify* notify = nullptr;
    ASSERT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)),
              DS_OK);
    CEvent half(FALSE, FALSE), stopped(FALSE, FALSE);
    // Offset 1919 ends the first half, 960 samples or 120 ms in. The stop follows when the buffer
    // is full at 240 ms.
    Notify(notify, {{1919, &half}, {DSBPN_OFFSETSTOP, &stopped}});
    const auto start = steady_clock::now();
    ASSERT_EQ(buffer->Start(0), DS_OK);
    ASSERT_EQ(WaitForSingleObject(&half, kGenerous), WAIT_OBJECT_0);
    EXPECT_GE(steady_clock::now() - start, milliseconds(119));
    ASSERT_EQ(WaitForSingleObject(&stopped, kGenerous), WAIT_OBJECT_0);
    EXPECT_GE(steady_clock::now() - start, milliseconds(239));
    void* audio = nullptr;
    DWORD bytes = 0;
    ASSERT_EQ(buffer->Lock(0, 3840, &audio, &bytes, nullptr, nullptr, 0), DS_OK);
    const std::vector<int16_t> taken = Samples(static_cast<BYTE*>(audio), bytes);
    buffer->Unlock(audio, bytes, nullptr, 0);
    // The first 1920 samples, -4000 to -2081, must arrive with nothing skipped at the start.
    EXPECT_EQ(taken, std::vector<int16_t>(recorded.begin(), recorded.begin() + 1920));
    buffer->Release();
    device->Release();
}

TEST_F(AlsaSoundTest, AnUnknownDeviceFailsCleanlyAndAlsaSaysWhyOnlyToTheDebugOutput) {
    std::string debug;
    // The sink refers to the local string, so it has to be removed before this test returns. No
    // ASSERT stands in between that could return early and leave it behind.
    SetDebugOutputSink([&debug](std::string_view text) { debug += text; });
    const SoundDeviceChoice missing{SoundDeviceKind::kAlsa, "nosuchdevice", 0.0};
    testing::internal::CaptureStderr();
    IDirectSound* device = nullptr;
    const HRESULT output = DirectSoundCreate(&missing, &device, nullptr);
    IDirectSoundCapture* capture = nullptr;
    const HRESULT input = DirectSoundCaptureCreate(&missing, &capture, nullptr);
    const std::string terminal = testing::internal::GetCapturedStderr();
    SetDebugOutputSink({});
    EXPECT_EQ(output, DSERR_NODRIVER);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(input, DSERR_NODRIVER);
    EXPECT_EQ(capture, nullptr);
    // ALSA prints its errors to stderr by default; here the reason must reach the debug output and
    // nothing the terminal.
    EXPECT_EQ(terminal, "");
    EXPECT_NE(debug.find("ALSA: "), std::string::npos) << debug;
    EXPECT_NE(debug.find("nosuchdevice"), std::string::npos) << debug;
}

}  // namespace
