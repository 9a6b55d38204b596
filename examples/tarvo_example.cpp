// tarvo_example: a C++ host of the Tarvo control in five lines (after its event sink).
// tarvo::Control creates the control by its ProgID and connects the event sink; the host logs in to
// an HQM recording server, asks for one camera's audio of a date and time range, and pumps the
// control's window while it plays (on the device that TARVO_AUDIO_OUT names; default: the sound
// card), until an event says the play request is over: HQMEvent 14 when that device does not
// open (no sound card), which it reports on standard error with exit status 1.
//
//   TARVO_PASSWORD=1234 tarvo_example 127.0.0.1 5000 admin 20240229 101500 101510
//
// Like every host, it calls the control on the thread that created it; the events arrive
// inside the pump.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tarvo/tarvo.h"

namespace {

// Prints the events; remembers whether the play request is over and whether it played.
class ExampleEvents : public CHQMAudioEventSink {
  public:
    void HQMEvent(LONG EventID, LONG Reserve1, LONG, const char*) override {
        const char* name = HQMEventName(EventID);
        std::printf("HQMEvent %ld (%s) %ld\n", static_cast<long>(EventID),
                    name != nullptr ? name : "?", static_cast<long>(Reserve1));
        std::fflush(stdout);
        done = done || HQMEventEndsPlay(EventID);  // every failure ends it too, not only 13
        ended = ended || EventID == kHQMEventEndOfData;
        noDevice = noDevice || EventID == kHQMEventPlaybackDeviceFailed;
    }
    bool done = false;
    bool ended = false;
    bool noDevice = false;  // the speaker did not open: nothing would be heard
};

}  // namespace

int main(int argc, char** argv) {
    const char* password = std::getenv("TARVO_PASSWORD");
    if (argc != 7 || password == nullptr) {
        std::fprintf(
            stderr,
            "usage: TARVO_PASSWORD=... tarvo_example ADDR PORT USER YYYYMMDD HHMMSS HHMMSS\n");
        return 2;
    }
    // Reserve: the access constant the control checks, TARVO_HQM_ACCESS (default 7000).
    const char* access = std::getenv("TARVO_HQM_ACCESS");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    auto* events = new ExampleEvents;
    tarvo::Control control(events);
    control->SetSVRVer(7000);  // the server's version: above 6100 the HQM link runs
    control->HQMConnect(argv[1], argv[3], password, std::atol(argv[2]));
    control->HQMPlay(argv[4], argv[5], argv[6], 1, 0, access != nullptr ? std::atol(access) : 7000);
    while (control && !events->done && std::chrono::steady_clock::now() < deadline)
        control.Pump(100);

    if (!control) {
        std::fprintf(stderr, "tarvo_example: cannot create the control\n");
    } else if (events->noDevice) {
        std::fprintf(stderr,
                     "tarvo_example: cannot open the sound device; set TARVO_AUDIO_OUT "
                     "(alsa:NAME, or wav:FILE.wav to play into a file)\n");
    } else if (!events->done) {
        std::fprintf(stderr, "tarvo_example: no end of the play request within 60 s\n");
    }
    return events->ended && !events->noDevice ? 0 : 1;
}
