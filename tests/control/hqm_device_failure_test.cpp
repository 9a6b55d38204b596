// Remote playback's sound device that does not open: the host hears of it as HQMEvent 14
// right after the data login, and only then; the link itself goes on.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "control_fixture.h"
#include "fake_hqm_server.h"
#include "platform/window/window.h"

namespace {

using namespace std::chrono_literals;

const std::string kDeviceFailed = "HQMEvent(14,0,0,'')";

// Pumps the control's window until the data connection is logged in (the server has the
// data login) and whatever that posted has been handled; returns the events so far.
std::vector<std::string> EventsAfterDataLogin(ControlFixture& fixture, FakeHQMServer& server) {
    EXPECT_EQ(server.WaitForDataLogins(1).size(), 1u);
    std::vector<std::string> events;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The device is opened right after the login reply, before the server's silence frame.
    while (fixture.control->hqmEngine.QueueCount() < 1 &&
           std::chrono::steady_clock::now() < deadline) {
        PumpMessages(5);
    }
    PumpWaitingMessages();
    for (std::string& event : fixture.EventNames()) {
        events.push_back(std::move(event));
    }
    return events;
}

TEST(HQMDeviceFailure, DeviceThatDoesNotOpenIsReportedOnceAsEvent14) {
    const std::string missingFolder =
        (std::filesystem::temp_directory_path() / "tarvo-no-such-folder" / "played.wav").string();
    struct Case {
        const char* name;
        SoundDeviceChoice device;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"an ALSA device that does not exist",
         {SoundDeviceKind::kAlsa, "tarvo-no-such-device", 0.0},
         {kDeviceFailed}},
        {"an environment's text that names no device",
         {SoundDeviceKind::kInvalid, "bogus", 0.0},
         {kDeviceFailed}},
        {"a WAV file in a missing folder", SoundDeviceChoice::Wav(missingFolder), {kDeviceFailed}},
        {"the null device", SoundDeviceChoice::Null(), {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FakeHQMServer server;
        BYTE frame[kHQMAudioFrameHeaderSize];
        const SYSTEMTIME time{2024, 2, 4, 29, 10, 0, 0, 0};
        const size_t length = HQMWriteAudioFrame(frame, kHQMFrameSilence, time, {});
        server.dataAfterLogin.assign(reinterpret_cast<const char*>(frame), length);
        ControlFixture fixture;
        CTarvoCtrl& control = *fixture.control;
        control.SetOutputDevice(test.device);
        control.SetSVRVer(7000);
        ASSERT_EQ(control.HQMConnect("127.0.0.1", "operator", "s3cret", server.Port()), 0);
        EXPECT_EQ(EventsAfterDataLogin(fixture, server), test.events);
        // The link goes on: a play request is still answered.
        ASSERT_EQ(control.HQMPlay("20240229", "100000", "100100", 1, 0, 7000), 0);
        std::vector<std::string> later;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (later.empty() && std::chrono::steady_clock::now() < deadline) {
            PumpMessages(20);
            later = fixture.EventNames();
        }
        EXPECT_EQ(later, std::vector<std::string>{"HQMEvent(11,1,0,'')"});
        control.HQMDisconnect();
        PumpWaitingMessages();
        EXPECT_TRUE(fixture.EventNames().empty());
    }
}

}  // namespace
