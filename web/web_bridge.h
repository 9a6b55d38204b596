#pragma once
// The web bridge: HTTP and WebSocket on one loopback port. GET serves the page's files
// (built into the program); a WebSocket upgrade of /control that passes the upgrade
// policy gets a control of its own, on its own thread, and carries the script host's
// messages, one per text frame. Closing the connection destroys its control.
//
// Threads: Run's caller runs the network (one Asio thread: every socket, every
// connection's state); each control runs on its own ControlThread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound/sound_device_choice.h"

#include "web/listen_address.h"

// What a link failure was, as a page asks the bridge ({"id":1,"probe":{"host":…,"port":…}},
// answered with {"id":1,"result":{"kind":…,"text":…}}): the control reports a wrong
// password and a server too old alike as a link failure; a probe of the server's greeting
// tells them apart. kind: "old server", "too many users", "cannot connect", "no greeting",
// "greeting accepted". Blocking, a few seconds at most; runs on the control's thread.
struct ServerProbeAnswer {
    std::string kind;
    std::string text;
};
using ServerProbe = std::function<ServerProbeAnswer(const std::string& host, unsigned short port)>;

struct WebBridgeOptions {
    ListenAddress listen{"127.0.0.1", 8630};
    size_t maxControls = 8;
    bool debug = false;
    std::vector<std::string> allowedOrigins;
    // The devices of every control that asks for audio=local; none: the environment's.
    std::optional<SoundDeviceChoice> audioOut;
    std::optional<SoundDeviceChoice> audioIn;
    ServerProbe probe;  // none: a probe request gets an error
};

// Refused: a WebSocket message larger than this gets an error (the connection goes on).
inline constexpr size_t kLargestMessage = 1 << 20;

// Runs the bridge until SIGINT or SIGTERM, then ends every control and returns 0; 1 when
// it cannot listen. `ready` gets the page's address with this run's token once it listens
// ("http://127.0.0.1:8630/#token=…"). The log (one line per refusal) goes to stderr.
int RunWebBridge(const WebBridgeOptions& options,
                 const std::function<void(const std::string& url)>& ready);
