// tarvo_example: a C++ host of the Tarvo control in a few lines. It creates the control by
// its ProgID, connects its event sink, logs in to an HQM recording server, asks for one
// camera's audio of a date and time range, and prints the events while the control plays
// the audio (on the device that TARVO_AUDIO_OUT names when the control is created; default:
// the sound card).
//
//   TARVO_PASSWORD=1234 tarvo_example 127.0.0.1 5000 admin 20240229 101500 101510
//
// Like every host, it calls the control on the thread that created it and pumps the
// control's window there; the events arrive inside the pump.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarvo/tarvo.h"

namespace {

// Prints the events; remembers whether playing ended or failed.
class ExampleEvents : public CHQMAudioEventSink {
  public:
    void HQMEvent(LONG EventID, LONG Reserve1, LONG, const char*) override {
        // 2: link failed, 9: too many users, 10: no recordings, 11: recordings listed
        // (Reserve1 of them), 12: playback started, 13: end of data.
        std::printf("HQMEvent %ld (%ld)\n", static_cast<long>(EventID),
                    static_cast<long>(Reserve1));
        std::fflush(stdout);
        done = done || EventID == 2 || EventID == 9 || EventID == 10 || EventID == 13;
        ended = ended || EventID == 13;
    }
    bool done = false;
    bool ended = false;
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

    // Create the control through its class factory, and find its window and events.
    TarvoRegisterClassObjects();
    CLSID clsid{};
    void* object = nullptr;
    if (FAILED(CLSIDFromProgID(kTarvoProgId, &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__DHQMAudio, &object))) {
        std::fprintf(stderr, "tarvo_example: cannot create the control\n");
        return 1;
    }
    auto* control = static_cast<_DHQMAudio*>(object);
    HWND window = nullptr;
    void* found = nullptr;
    if (SUCCEEDED(control->QueryInterface(IID_IOleWindow, &found))) {
        static_cast<IOleWindow*>(found)->GetWindow(&window);
        static_cast<IOleWindow*>(found)->Release();
    }
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    auto* events = new ExampleEvents;
    if (SUCCEEDED(control->QueryInterface(IID_IConnectionPointContainer, &found))) {
        auto* container = static_cast<IConnectionPointContainer*>(found);
        if (SUCCEEDED(container->FindConnectionPoint(IID__DHQMAudioEvents, &point))) {
            point->Advise(events, &cookie);
        }
        container->Release();
    }

    // Log in and ask for the audio: both return at once; the work runs on the control's
    // threads and reports through the events.
    control->SetSVRVer(7000);
    control->HQMConnect(argv[1], argv[3], password, std::atol(argv[2]));
    // Reserve: the access constant the control checks, TARVO_HQM_ACCESS (default 7000).
    const char* access = std::getenv("TARVO_HQM_ACCESS");
    control->HQMPlay(argv[4], argv[5], argv[6], 1, 0, access != nullptr ? std::atol(access) : 7000);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string shown;
    while (!events->done && std::chrono::steady_clock::now() < deadline) {
        PumpMessages(100);
        // "YYYYMMDDHHMMSSmmm", the time stamp of the audio playing now: shown once a second.
        const std::string second = control->GetHQMAudioTime().substr(0, 14);
        if (second.size() == 14 && second != shown) {
            shown = second;
            std::printf("playing %s\n", second.c_str());
            std::fflush(stdout);
        }
    }
    const bool ended = events->ended;

    // Let go in order: the link, the window (which stops all work), the sink, the control.
    control->HQMDisconnect();
    DestroyWindow(window);
    if (point != nullptr) {
        point->Unadvise(cookie);
        point->Release();
    }
    events->Release();
    control->Release();
    return ended ? 0 : 1;
}
