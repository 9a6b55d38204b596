#pragma once
// Who may open a control: the checks of a WebSocket upgrade to /control, as pure functions
// of the request's headers, so that the bridge and its tests share one rule.
//
//   Host    a loopback name or address with the bridge's port (a page of another site
//           that rebinds its DNS name to 127.0.0.1 sends its own name here)      -> 403
//   Origin  the bridge's own origin (http://127.0.0.1:PORT, http://localhost:PORT,
//           http://[::1]:PORT) or one named by --allow-origin                      -> 403
//   token   the subprotocol "tarvo-token.<token>" with this run's token            -> 401
//   tarvo.v1 among the offered subprotocols (the bridge answers with it)           -> 403

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct UpgradePolicy {
    std::string token;
    unsigned short port = 0;
    std::vector<std::string> allowedOrigins;  // from --allow-origin, exact
};

struct UpgradeRequest {
    std::string_view host;       // the Host header
    std::string_view origin;     // the Origin header ("" when absent)
    std::string_view protocols;  // Sec-WebSocket-Protocol, the offered names joined by ','
};

struct UpgradeVerdict {
    int status = 101;    // 101 (accepted), 401 or 403
    std::string reason;  // for the log and the refusal's body; never holds the token
};

// The check of the Host header alone (every HTTP request of the bridge makes it).
bool IsLoopbackHost(std::string_view host, unsigned short port);

UpgradeVerdict CheckUpgrade(const UpgradePolicy& policy, const UpgradeRequest& request);

// Where a connection's control plays and captures: this machine's devices, or the page
// (binary frames over the connection, platform/sound/page_audio_link.h).
enum class AudioChoice { kLocal, kBrowser };

// The audio choice of the WebSocket URL's query ("audio=local", "audio=browser"; none:
// local); nullopt, with why in *refusal, for any other value.
std::optional<AudioChoice> ReadAudioChoice(std::string_view target, std::string* refusal);
