// The output device and buffer on the `null` backend: cursor, notifications, locks, state.

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/debug/debug_output.h"
#include "sound_test_support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Without DSBCAPS_CTRLPOSITIONNOTIFY the buffer has no notify interface, and without
// DSBCAPS_CTRLVOLUME it refuses SetVolume, so most tests here need these flags.
constexpr DWORD kEngineFlags = DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS |
                               DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_CTRLVOLUME |
                               DSBCAPS_CTRLFREQUENCY;
constexpr DWORD kGenerous = 5000;  // ms: a notification due in well under a second

// Opens the device before each test and leaves the buffer to the test, which picks its size and
// flags through Create. A test that releases one of the two pointers itself must set it to null,
// or TearDown releases it again.
class NullOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const SoundDeviceChoice null = SoundDeviceChoice::Null();
        ASSERT_EQ(DirectSoundCreate(&null, &device, nullptr), DS_OK);
        ASSERT_EQ(device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DS_OK);
    }
    // GoogleTest calls this after a failed assertion too, even one in SetUp, so either pointer may
    // still be null.
    void TearDown() override {
        if (buffer != nullptr) {
            buffer->Release();
        }
        if (device != nullptr) {
            device->Release();
        }
    }

    // Returns the result instead of asserting, so that the test can stop on it. The format has 16
    // bytes per millisecond: 4000 bytes last 250 ms, 16000 bytes one second.
    HRESULT Create(DWORD bytes, DWORD flags = kEngineFlags) {
        format = MonoPcm16();
        DSBUFFERDESC description{};
        description.dwSize = sizeof(description);
        description.dwFlags = flags;
        description.dwBufferBytes = bytes;
        description.lpwfxFormat = &format;
        return device->CreateSoundBuffer(&description, &buffer, nullptr);
    }

    void Notify(const std::vector<DSBPOSITIONNOTIFY>& positions) {
        SetNotifications(buffer, positions);
    }

    WAVEFORMATEX format{};
    IDirectSound* device = nullptr;
    IDirectSoundBuffer* buffer = nullptr;
};

TEST_F(NullOutputTest, NotificationsComeInCursorOrderAndNeverBeforeTheirTime) {
    // 16000 bytes = 1 s; a notification at the end of each quarter, 250 ms apart.
    ASSERT_EQ(Create(16000), DS_OK);
    // The events start unset and reset themselves when a wait takes them. That is why quarter0 can
    // be waited for again in the second lap, and why a second look at `stopped` finds it unset.
    CEvent quarter0(FALSE, FALSE), quarter1(FALSE, FALSE), quarter2(FALSE, FALSE),
        quarter3(FALSE, FALSE), stopped(FALSE, FALSE);
    // Given out of order: the cursor's order counts.
    Notify({{11999, &quarter2},
            {3999, &quarter0},
            {15999, &quarter3},
            {7999, &quarter1},
            {DSBPN_OFFSETSTOP, &stopped}});
    // The index in this array is the number of the quarter, so the wait's result tells which
    // quarter ended. With `stopped` among them, an unexpected stop fails the test at once.
    CEvent* events[] = {&quarter0, &quarter1, &quarter2, &quarter3, &stopped};

    // Taken before Play, so the measured time cannot be shorter than the time played.
    const auto start = steady_clock::now();
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    // Five quarters: once round the ring and into the second lap.
    int quarters = 0;
    for (int expected : {0, 1, 2, 3, 0}) {
        const DWORD woken = WaitForMultipleObjects(5, events, kGenerous);
        ASSERT_EQ(woken, WAIT_OBJECT_0 + expected);
        DWORD play = 0, write = 0;
        ASSERT_EQ(buffer->GetCurrentPosition(&play, &write), DS_OK);
        // Distance from the start of the quarter just played. After quarter 3 the cursor may be at
        // 100: (100 + 16000 - 12000) % 16000 = 4100, which is in the next quarter. Adding 16000
        // first keeps the unsigned subtraction from going below zero, which would spoil the
        // remainder.
        const DWORD offset = 4000 * static_cast<DWORD>(expected);
        // The cursor has passed the notification's byte and is still in the next quarter.
        EXPECT_GE((play + 16000 - offset) % 16000, 4000u) << "play " << play;
        EXPECT_LT((play + 16000 - offset) % 16000, 8000u) << "play " << play;
        ++quarters;
        // Counts the quarters played, because `expected` returns to 0 in the second lap. The fifth
        // one may come no earlier than 1249 ms, with 1 ms left for rounding.
        EXPECT_GE(steady_clock::now() - start, milliseconds(250 * quarters - 1));
    }
    DWORD status = 0;
    ASSERT_EQ(buffer->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DSBSTATUS_PLAYING | DSBSTATUS_LOOPING);

    ASSERT_EQ(buffer->Stop(), DS_OK);
    // A timeout of 0 demands that the stop notification is already set when Stop returns.
    EXPECT_EQ(WaitForSingleObject(&stopped, 0), WAIT_OBJECT_0);
    ASSERT_EQ(buffer->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, 0u);
    // A stopped buffer stays where it stopped and stopping it again sets nothing.
    DWORD first = 0, second = 0;
    buffer->GetCurrentPosition(&first, nullptr);
    ASSERT_EQ(buffer->Stop(), DS_OK);
    EXPECT_EQ(WaitForSingleObject(&stopped, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // A cursor that still ran would move about 480 bytes in this time.
    std::this_thread::sleep_for(milliseconds(30));
    buffer->GetCurrentPosition(&second, nullptr);
    EXPECT_EQ(first, second);
}

TEST_F(NullOutputTest, TheCursorFollowsTheClockAndStartsWhereItWasSet) {
    ASSERT_EQ(Create(4000), DS_OK);
    CEvent passed(FALSE, FALSE);
    Notify({{2999, &passed}});
    ASSERT_EQ(buffer->SetCurrentPosition(2000), DS_OK);
    DWORD play = 0, write = 0;
    buffer->GetCurrentPosition(&play, &write);
    EXPECT_EQ(play, 2000u);
    // While the buffer is stopped, the write cursor stands at the play cursor.
    EXPECT_EQ(write, 2000u);
    const auto start = steady_clock::now();
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    // 1000 bytes from 2000: 62.5 ms.
    ASSERT_EQ(WaitForSingleObject(&passed, kGenerous), WAIT_OBJECT_0);
    // 62.5 ms rounded down to whole milliseconds.
    EXPECT_GE(steady_clock::now() - start, milliseconds(62));
    buffer->GetCurrentPosition(&play, nullptr);
    // Byte 2999 has been passed, so the cursor is at 3000 or later until it wraps at 4000.
    EXPECT_GE(play, 3000u);
    // Valid positions end at 3999; the size itself is already outside.
    EXPECT_EQ(buffer->SetCurrentPosition(4000), DSERR_INVALIDPARAM);
}

TEST_F(NullOutputTest, ABufferThatDoesNotLoopStopsAtItsEnd) {
    ASSERT_EQ(Create(1600), DS_OK);  // 100 ms
    CEvent end(FALSE, FALSE), stopped(FALSE, FALSE);
    // The last byte and the stop have separate notifications. Both must come when the buffer runs
    // out, without a call to Stop.
    Notify({{1599, &end}, {DSBPN_OFFSETSTOP, &stopped}});
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    DWORD status = 0;
    buffer->GetStatus(&status);
    // Only the playing bit: the looping bit must be missing because Play was called without
    // DSBPLAY_LOOPING.
    EXPECT_EQ(status, DSBSTATUS_PLAYING);
    ASSERT_EQ(WaitForSingleObject(&end, kGenerous), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(&stopped, kGenerous), WAIT_OBJECT_0);
    buffer->GetStatus(&status);
    EXPECT_EQ(status, 0u);
    // Starts at 1 so that the 0 below must come from the call: after the end the cursor is back at
    // the start.
    DWORD play = 1;
    buffer->GetCurrentPosition(&play, nullptr);
    EXPECT_EQ(play, 0u);
}

TEST_F(NullOutputTest, ALockGivesOnePartOrTwoWhenItWraps) {
    ASSERT_EQ(Create(4000), DS_OK);
    void *audio1 = nullptr, *audio2 = nullptr;
    DWORD bytes1 = 0, bytes2 = 0;

    // Bytes 2000 to 3999 end exactly at the end of the ring, so there is no second part.
    ASSERT_EQ(buffer->Lock(2000, 2000, &audio1, &bytes1, &audio2, &bytes2, 0), DS_OK);
    EXPECT_EQ(bytes1, 2000u);
    EXPECT_EQ(audio2, nullptr);
    EXPECT_EQ(bytes2, 0u);
    // Address of byte 2000 of the ring. The checks below compute the other addresses from it,
    // which works because each lock gives out the same memory.
    BYTE* const second = static_cast<BYTE*>(audio1);
    ASSERT_EQ(buffer->Unlock(audio1, bytes1, audio2, bytes2), DS_OK);

    // Bytes 3000 to 4999 wrap: 1000 bytes up to the end, then 1000 from the start.
    ASSERT_EQ(buffer->Lock(3000, 2000, &audio1, &bytes1, &audio2, &bytes2, 0), DS_OK);
    EXPECT_EQ(audio1, second + 1000);
    EXPECT_EQ(bytes1, 1000u);
    EXPECT_EQ(audio2, second - 2000);  // the start of the buffer
    EXPECT_EQ(bytes2, 1000u);
    std::memset(audio1, 1, bytes1);
    std::memset(audio2, 2, bytes2);
    ASSERT_EQ(buffer->Unlock(audio1, bytes1, audio2, bytes2), DS_OK);

    // Without a place for the second part, only the first is given.
    ASSERT_EQ(buffer->Lock(3000, 2000, &audio1, &bytes1, nullptr, nullptr, 0), DS_OK);
    EXPECT_EQ(bytes1, 1000u);
    ASSERT_EQ(buffer->Unlock(audio1, bytes1, nullptr, 0), DS_OK);

    // With DSBLOCK_ENTIREBUFFER the offset 123 and the length 0 are ignored; without the flag a
    // length of 0 is refused, as shown below.
    ASSERT_EQ(buffer->Lock(123, 0, &audio1, &bytes1, &audio2, &bytes2, DSBLOCK_ENTIREBUFFER),
              DS_OK);
    EXPECT_EQ(audio1, second - 2000);
    EXPECT_EQ(bytes1, 4000u);
    EXPECT_EQ(bytes2, 0u);
    ASSERT_EQ(buffer->Unlock(audio1, bytes1, audio2, bytes2), DS_OK);

    ASSERT_EQ(buffer->SetCurrentPosition(3500), DS_OK);
    // The lock starts at the write cursor, 3500, instead of the offset 0 given: 500 bytes to the
    // end and 500 from the start.
    ASSERT_EQ(buffer->Lock(0, 1000, &audio1, &bytes1, &audio2, &bytes2, DSBLOCK_FROMWRITECURSOR),
              DS_OK);
    EXPECT_EQ(audio1, second + 1500);
    EXPECT_EQ(bytes1, 500u);
    EXPECT_EQ(bytes2, 500u);
    ASSERT_EQ(buffer->Unlock(audio1, bytes1, audio2, bytes2), DS_OK);

    struct Refused {
        DWORD offset, bytes;
    };
    // An offset just past the last byte, an empty range, and a range one byte longer than the
    // ring.
    for (const Refused& refused : {Refused{4000, 10}, Refused{0, 0}, Refused{0, 4001}}) {
        EXPECT_EQ(
            buffer->Lock(refused.offset, refused.bytes, &audio1, &bytes1, &audio2, &bytes2, 0),
            DSERR_INVALIDPARAM)
            << refused.offset << " " << refused.bytes;
    }
    // The place for the second part may be left out, the one for the first may not.
    EXPECT_EQ(buffer->Lock(0, 10, nullptr, &bytes1, nullptr, nullptr, 0), DSERR_INVALIDPARAM);
    BYTE elsewhere[4];
    EXPECT_EQ(buffer->Unlock(elsewhere, 4, nullptr, 0), DSERR_INVALIDPARAM);
    // `second` is byte 2000, so only 2000 bytes follow it and 2001 would run past the end.
    EXPECT_EQ(buffer->Unlock(second, 2001, nullptr, 0), DSERR_INVALIDPARAM);
}

TEST_F(NullOutputTest, VolumeAndNotificationsNeedTheirCapabilities) {
    ASSERT_EQ(Create(4000, DSBCAPS_GETCURRENTPOSITION2), DS_OK);
    EXPECT_EQ(buffer->SetVolume(-100), DSERR_CONTROLUNAVAIL);
    // Points at itself, so it is not null before the call. The check below then proves that a
    // refused QueryInterface sets it to null.
    void* notify = &notify;
    EXPECT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, &notify), DSERR_NOINTERFACE);
    EXPECT_EQ(notify, nullptr);
}

TEST_F(NullOutputTest, VolumeStaysWithinItsRange) {
    ASSERT_EQ(Create(4000), DS_OK);
    // Starts outside the valid range, so the value read next must come from GetVolume.
    LONG volume = 1;
    ASSERT_EQ(buffer->GetVolume(&volume), DS_OK);
    EXPECT_EQ(volume, DSBVOLUME_MAX);
    // Hundredths of a decibel, from full volume down to the lowest one allowed, both limits
    // included.
    for (LONG accepted : {0, -1, -5000, -10000}) {
        EXPECT_EQ(buffer->SetVolume(accepted), DS_OK);
        buffer->GetVolume(&volume);
        EXPECT_EQ(volume, accepted);
    }
    EXPECT_EQ(buffer->SetVolume(1), DSERR_INVALIDPARAM);
    EXPECT_EQ(buffer->SetVolume(-10001), DSERR_INVALIDPARAM);
    // The refused values changed nothing: the last accepted volume still holds.
    buffer->GetVolume(&volume);
    EXPECT_EQ(volume, -10000);
}

TEST_F(NullOutputTest, NotificationPositionsAreCheckedAndFixedWhilePlaying) {
    ASSERT_EQ(Create(4000), DS_OK);
    IDirectSoundNotify* notify = nullptr;
    ASSERT_EQ(buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify)),
              DS_OK);
    CEvent event(FALSE, FALSE);
    // An offset must lie inside the 4000 bytes; 3999 below is the last good one.
    const DSBPOSITIONNOTIFY outside[] = {{4000, &event}};
    EXPECT_EQ(notify->SetNotificationPositions(1, outside), DSERR_INVALIDPARAM);
    const DSBPOSITIONNOTIFY noEvent[] = {{10, nullptr}};
    EXPECT_EQ(notify->SetNotificationPositions(1, noEvent), DSERR_INVALIDPARAM);
    EXPECT_EQ(notify->SetNotificationPositions(1, nullptr), DSERR_INVALIDPARAM);
    const DSBPOSITIONNOTIFY good[] = {{3999, &event}};
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    // The same list is accepted after Stop, so playing is the only reason for this refusal.
    EXPECT_EQ(notify->SetNotificationPositions(1, good), DSERR_INVALIDCALL);
    buffer->Stop();
    EXPECT_EQ(notify->SetNotificationPositions(1, good), DS_OK);
    // The notify object keeps the buffer's ring alive after the buffer is released.
    buffer->Release();
    buffer = nullptr;
    // An empty list needs no array, while a count of 1 with a null array was refused above.
    EXPECT_EQ(notify->SetNotificationPositions(0, nullptr), DS_OK);
    notify->Release();
}

TEST_F(NullOutputTest, OneBufferAtATimeAndOnlyGoodDescriptions) {
    // The description points at this format for the whole test, so changing it changes what the
    // device is asked for.
    WAVEFORMATEX odd = MonoPcm16();
    DSBUFFERDESC description{};
    description.dwSize = sizeof(description);
    description.dwFlags = kEngineFlags;
    description.dwBufferBytes = 4000;
    description.lpwfxFormat = &odd;
    IDirectSoundBuffer* refused = nullptr;

    struct Case {
        const char* what;
        // Spoils one thing in an otherwise good request, so the expected error can only come from
        // that. The lambdas capture nothing, which lets them convert to a plain function pointer.
        void (*spoil)(DSBUFFERDESC&, WAVEFORMATEX&);
        HRESULT expected;
    };
    // 3999 bytes are not a whole number of 2-byte blocks, and 2 bytes are one whole block but
    // still too few. A block of 4 bytes contradicts one channel of 16 bits.
    const Case cases[] = {
        {"size field", [](DSBUFFERDESC& d, WAVEFORMATEX&) { d.dwSize = 20; }, DSERR_INVALIDPARAM},
        {"odd byte count", [](DSBUFFERDESC& d, WAVEFORMATEX&) { d.dwBufferBytes = 3999; },
         DSERR_INVALIDPARAM},
        {"too small", [](DSBUFFERDESC& d, WAVEFORMATEX&) { d.dwBufferBytes = 2; },
         DSERR_INVALIDPARAM},
        {"no format", [](DSBUFFERDESC& d, WAVEFORMATEX&) { d.lpwfxFormat = nullptr; },
         DSERR_INVALIDPARAM},
        {"not PCM", [](DSBUFFERDESC&, WAVEFORMATEX& f) { f.wFormatTag = 0x0055; }, DSERR_BADFORMAT},
        {"24 bits", [](DSBUFFERDESC&, WAVEFORMATEX& f) { f.wBitsPerSample = 24; }, DSERR_BADFORMAT},
        {"block align", [](DSBUFFERDESC&, WAVEFORMATEX& f) { f.nBlockAlign = 4; }, DSERR_BADFORMAT},
        {"primary", [](DSBUFFERDESC& d, WAVEFORMATEX&) { d.dwFlags = DSBCAPS_PRIMARYBUFFER; },
         DSERR_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        DSBUFFERDESC spoilt = description;
        // The description is copied anew for each case, but the format is shared, so the previous
        // case's change must be undone here.
        odd = MonoPcm16();
        c.spoil(spoilt, odd);
        EXPECT_EQ(device->CreateSoundBuffer(&spoilt, &refused, nullptr), c.expected) << c.what;
        EXPECT_EQ(refused, nullptr) << c.what;
    }
    odd = MonoPcm16();
    // Any non-null third argument asks for aggregation; the address of `refused` merely serves as
    // one.
    EXPECT_EQ(device->CreateSoundBuffer(&description, &refused, &refused), DSERR_NOAGGREGATION);

    // The 36-byte size of the original layout is taken too.
    description.dwSize = 36;
    ASSERT_EQ(device->CreateSoundBuffer(&description, &buffer, nullptr), DS_OK);
    // The device has room for one buffer. Releasing the first makes room again, as the next
    // creation shows.
    EXPECT_EQ(device->CreateSoundBuffer(&description, &refused, nullptr), DSERR_ALLOCATED);
    buffer->Release();
    buffer = nullptr;
    ASSERT_EQ(device->CreateSoundBuffer(&description, &buffer, nullptr), DS_OK);
    // The buffer keeps working after its device is released.
    device->Release();
    device = nullptr;
    CEvent stopped(FALSE, FALSE);
    Notify({{DSBPN_OFFSETSTOP, &stopped}});
    // 4000 bytes play once in 250 ms, and the stop notification proves that the cursor still runs
    // without the device.
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    EXPECT_EQ(WaitForSingleObject(&stopped, kGenerous), WAIT_OBJECT_0);
}

// A choice of the other direction, one refused when it was read, a file that cannot be
// opened: the device fails at once and the debug output says why.
TEST(SoundDeviceChoice, AnUnknownOrBadDeviceFailsAtOnceAndSaysWhy) {
    std::vector<std::string> texts;
    // The sink keeps a reference to the local `texts`, so it must be replaced before `texts` goes
    // out of scope.
    SetDebugOutputSink([&texts](std::string_view text) { texts.emplace_back(text); });
    struct Case {
        std::optional<SoundDeviceChoice> out;  // nullopt: only the capture case
        SoundDeviceChoice in;
        const char* why;  // a part of what the debug output says
    };
    // Silence and a tone exist only for capture and null only for output, so rows two and three
    // give each side a choice of the other direction. The last row shows that an unusable choice
    // reports why its text was refused.
    const Case cases[] = {
        {SoundDeviceChoice{SoundDeviceKind::kInvalid, "speaker", 0.0},
         SoundDeviceChoice{SoundDeviceKind::kInvalid, "speaker", 0.0}, "\"speaker\" names no"},
        {SoundDeviceChoice::Silence(), SoundDeviceChoice::Null(), "names no sound device"},
        {SoundDeviceChoice::Tone(440), SoundDeviceChoice::Null(), "names no sound device"},
        {SoundDeviceChoice::Wav("/nonexistent/folder/out.wav"),
         SoundDeviceChoice::Wav("/nonexistent/in.wav"), "/nonexistent/"},
        {std::nullopt, SoundDeviceChoice{SoundDeviceKind::kInvalid, "tone:loud", 0.0},
         "is not a tone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.Text());
        texts.clear();
        // A non-null value that is never used as an object. It shows that a failed creation sets
        // the pointer to null.
        IDirectSoundCapture* capture = reinterpret_cast<IDirectSoundCapture*>(&texts);
        EXPECT_EQ(DirectSoundCaptureCreate(&c.in, &capture, nullptr), DSERR_NODRIVER);
        EXPECT_EQ(capture, nullptr);
        if (c.out) {
            IDirectSound* device = reinterpret_cast<IDirectSound*>(&texts);
            EXPECT_EQ(DirectSoundCreate(&*c.out, &device, nullptr), DSERR_NODRIVER)
                << c.out->Text();
            EXPECT_EQ(device, nullptr);
        }
        ASSERT_FALSE(texts.empty());
        // Only the newest message is compared. The output device is opened after the capture
        // device, so its message comes last when the row has one.
        EXPECT_NE(texts.back().find(c.why), std::string::npos) << texts.back();
    }
    SetDebugOutputSink({});
}

}  // namespace
