// The order of HQMEvent 12 after the play reply's 11, forced: a fake server that holds its
// play reply back until the control's data thread has started playback, so notification
// 123 is posted before 122. The host still sees 11, then 12; a failure or a disconnect in
// between drops the 12 that waited.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/global_memory.h"
#include "common/pcm_format.h"
#include "control_fixture.h"
#include "fake_hqm_server.h"
#include "platform/window/window.h"
#include "talkback/audio_encoder.h"

namespace {

using namespace std::chrono_literals;

const std::string kList = "HQMEvent(11,1,0,'')";
const std::string kStarted = "HQMEvent(12,0,0,'')";
const std::string kFailed = "HQMEvent(2,0,0,'')";

// A data frame of 2000 bytes of Microsoft ADPCM (the fake greeting's audio type 1).
std::string AdpcmFrame(WORD second) {
    std::vector<int16_t> pcm(1000);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 8000.0));
    }
    CAudioEncoder encoder;
    EXPECT_TRUE(encoder.SelectFormat(1));
    EXPECT_TRUE(encoder.SetSourceFormat(kPcmFormat));
    BYTE* encoded = nullptr;
    DWORD length = 0;
    EXPECT_TRUE(encoder.Encode(reinterpret_cast<const BYTE*>(pcm.data()), 2000, &encoded, &length));
    std::vector<BYTE> body(kHQMAudioFrameHeaderSize + length);
    const SYSTEMTIME time{2024, 2, 4, 29, 10, 0, second, 0};
    body.resize(HQMWriteAudioFrame(body, 1, time, std::span<const BYTE>(encoded, length)));
    ReleaseGlobalBuffer(encoded);
    return std::string(body.begin(), body.end());
}

// Polls `done` (up to 10 s).
bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct OrderCase {
    const char* name;
    bool replyComes;  // else the server closes the command connection instead
    bool disconnectBeforeReply;
    std::vector<std::string> events;
};

TEST(HQMEventOrder, PlaybackStartedFollowsThePlayReplyEvenWhenItCameFirst) {
    const OrderCase cases[] = {
        {"reply after playback started", true, false, {kList, kStarted}},
        {"link lost instead of the reply", false, false, {kFailed}},
        // A disconnect while a reply is awaited reports the failed link, as it always did.
        {"disconnect before the reply", true, true, {kFailed}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Gate replyAllowed;
        Gate playRequested;
        FakeHQMServer server;  // after the gates: its sessions use them until it ends
        ControlFixture fixture;
        CTarvoCtrl& control = *fixture.control;
        control.SetSVRVer(7000);
        server.dataScript = [&](FakePeer& peer) {
            playRequested.Wait();
            for (WORD i = 0; i < 12; ++i) {
                peer.WriteFramed(AdpcmFrame(i));
            }
        };
        server.playAnswer = [&](const std::string&) -> std::optional<std::string> {
            playRequested.Open();
            replyAllowed.Wait();
            if (!c.replyComes) {
                return std::nullopt;
            }
            return server.playReply;
        };
        ASSERT_EQ(control.HQMConnect("127.0.0.1", "operator", "s3cret", server.Port()), 0);
        ASSERT_EQ(control.HQMPlay("20240229", "100000", "235959", 1, 0, 7000), 0);
        // Playback started (123 posted) while the reply is still held back.
        ASSERT_TRUE(Eventually([&] { return control.hqmEngine.IsPlaying(); }));
        PumpWaitingMessages();
        EXPECT_TRUE(fixture.EventNames().empty());  // the 12 waits for its reply
        if (c.disconnectBeforeReply) {
            EXPECT_EQ(control.HQMDisconnect(), 0);
        }
        replyAllowed.Open();
        std::vector<std::string> events;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (events.size() < c.events.size() && std::chrono::steady_clock::now() < deadline) {
            PumpMessages(20);
            for (std::string& event : fixture.EventNames()) {
                events.push_back(std::move(event));
            }
        }
        EXPECT_EQ(control.HQMDisconnect(), 0);
        PumpWaitingMessages();
        for (std::string& event : fixture.EventNames()) {
            events.push_back(std::move(event));
        }
        EXPECT_EQ(events, c.events);
    }
}

}  // namespace
