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

struct WebBridgeOptions {
    ListenAddress listen{"127.0.0.1", 8630};
    size_t maxControls = 8;
    bool debug = false;
    std::vector<std::string> allowedOrigins;
    // The devices of every control that asks for audio=local; none: the environment's.
    std::optional<SoundDeviceChoice> audioOut;
    std::optional<SoundDeviceChoice> audioIn;
};

// Refused: a WebSocket message larger than this gets an error (the connection goes on).
inline constexpr size_t kLargestMessage = 1 << 20;

// Runs the bridge until SIGINT or SIGTERM, then ends every control and returns 0; 1 when
// it cannot listen. `ready` gets the page's address with this run's token once it listens
// ("http://127.0.0.1:8630/#token=…"). The log (one line per refusal) goes to stderr.
int RunWebBridge(const WebBridgeOptions& options,
                 const std::function<void(const std::string& url)>& ready);
