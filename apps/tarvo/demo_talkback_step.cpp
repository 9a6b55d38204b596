// The demo's talk-back step, made as a host starts talk-back: the server's address and
// talk-back port in the IPAddress and dataPort properties, then window message 106 posted
// to the control; AudioRecStop ends it. What the server heard is in its talk-back WAV file.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "demo_process.h"
#include "demo_session.h"
#include "demo_wav_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

// The control's window message that (re)starts talk-back.
constexpr UINT kStartTalkback = 106;
// After AudioRecStop the server ends its session and writes its last chunk.
constexpr auto kServerSettle = std::chrono::seconds(3);
constexpr auto kFirstReading = std::chrono::milliseconds(500);
// The server must have heard at least this share of the time talked, and a tone must come
// back within this many hertz.
constexpr double kHeardShare = 0.5;
constexpr double kToneTolerance = 20.0;
constexpr double kToneLevelDbfs = -30.0;

// One number, formatted.
std::string Format(const char* format, double value) {
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

StepResult TalkbackStep(DemoSession& session) {
    DemoControl& host = *session.host;
    _DHQMAudio& control = *host.control;
    DemoEvents& events = *host.events;
    const std::string port = std::to_string(session.server.talkbackPort);
    const std::string receivedBefore = session.server.LastLineWith("talk-back: received");

    Say("IPAddress = \"" + session.server.talkbackHost + "\", dataPort = \"" + port +
        "\", then message 106 posted to the control's window");
    Say("capturing from " + session.microphoneText);
    events.talkbackTrouble.clear();
    control.SetIPAddress(session.server.talkbackHost.c_str());
    control.SetdataPort(port.c_str());
    if (!host.Post(kStartTalkback)) {
        return {false, "the control's window took no message"};
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(session.settings.talkSeconds);
    // The meter's first reading opens its interval (and reads 0): it is taken half a second
    // in, when the talk-back thread runs; each later one, a second apart, is shown.
    auto nextReading = start + kFirstReading;
    bool meterOpen = false;
    while (Clock::now() < end && events.talkbackTrouble.empty() && !DemoInterrupted()) {
        host.Pump(50);
        if (Clock::now() >= nextReading) {
            const float rate = control.GetTwoWayDataRate();
            if (meterOpen) {
                const double talked = std::chrono::duration<double>(Clock::now() - start).count();
                // A reading that opens a new interval reads 0: it says nothing of the rate.
                Say(Format("talking back: %.1f s", talked) +
                    (rate > 0.0f ? Format(", two-way data rate %.0f bytes/s", rate) : ""));
            }
            meterOpen = true;
            nextReading += std::chrono::seconds(1);
        }
    }
    Say("AudioRecStop()");
    control.AudioRecStop();
    host.Pump(0);
    if (DemoInterrupted()) {
        return {false, "interrupted"};
    }
    if (!events.talkbackTrouble.empty()) {
        return {false, "the control reported " + events.talkbackTrouble};
    }

    // The server logs a summary when the session ends.
    std::string received;
    const auto settle = Clock::now() + kServerSettle;
    while (Clock::now() < settle && !DemoInterrupted()) {
        received = session.server.LastLineWith("talk-back: received");
        if (!received.empty() && received != receivedBefore) {
            break;
        }
        host.Pump(50);
    }
    if (!received.empty() && received != receivedBefore) {
        Say("server: " + received);
    }

    WavSamples wav;
    std::string error;
    if (!ReadWavSamples(session.talkbackWav, &wav, &error)) {
        return {false, "the server's talk-back file: " + error};
    }
    const WavStats stats = MeasureWav(wav);
    const std::string heard = "the server heard " + DescribeLevel(stats) +
                              Format(", about %.0f Hz", stats.hertz) + ", in " +
                              session.talkbackWav;
    Say(heard);
    if (stats.seconds < kHeardShare * session.settings.talkSeconds) {
        return {false, heard + " (less than half of the " +
                           std::to_string(session.settings.talkSeconds) + " s talked)" +
                           WmaNote(session.settings.codec)};
    }
    if (session.toneCapture && (std::fabs(stats.hertz - session.toneHertz) > kToneTolerance ||
                                stats.rmsDbfs < kToneLevelDbfs)) {
        return {false, heard + Format(" (not the %.0f Hz tone sent)", session.toneHertz)};
    }
    return {true, heard};
}
