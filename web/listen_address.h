#pragma once
// The bridge's --listen address: "HOST:PORT" where HOST is a loopback address
// (127.0.0.0/8, [::1]) or "localhost". Anything else is refused: a page on this machine
// is the bridge's only client, and a control must never be reachable from the network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ListenAddress {
    std::string host;  // the address to bind, without brackets ("127.0.0.1", "::1")
    uint16_t port = 0;
};

// The address, or nullopt with *error saying why ("10.0.0.5 is not a loopback address: ...").
std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string* error);

// True for a loopback name or address as it stands in a Host header or a URL
// ("127.0.0.1", "localhost", "[::1]"; without a port).
bool IsLoopbackName(std::string_view name);
