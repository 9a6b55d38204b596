/*
 * Turns the --listen text into a host and port to bind, letting through loopback hosts alone; its
 * name test also serves the Host header check, so a change to it affects both.
 */
#include "web/listen_address.h"

#include <arpa/inet.h>

#include <charconv>

bool IsLoopbackName(std::string_view name) {
    if (name == "localhost" || name == "[::1]" || name == "::1") {
        return true;
    }
    const std::string text(name);
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string* error) {
    // The last colon, so that "[::1]:8630" splits before 8630.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        *error = "--listen takes HOST:PORT, e.g. 127.0.0.1:8630";
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, problem] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The end test refuses "80x", which from_chars would read as 80.
    if (problem != std::errc() || end != portText.data() + portText.size() || port > 65535 ||
        portText.empty()) {
        *error = "--listen: \"" + std::string(portText) + "\" is not a port (0 to 65535)";
        return std::nullopt;
    }
    if (!IsLoopbackName(host)) {
        *error = "--listen: " + std::string(host) +
                 " is not a loopback address; the bridge listens on this machine only "
                 "(127.0.0.1, [::1] or localhost)";
        return std::nullopt;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    ListenAddress address;
    // The bridge parses this host as a numeric address, which a name is not.
    address.host = host == "localhost" ? "127.0.0.1" : std::string(host);
    address.port = static_cast<uint16_t>(port);
    return address;
}
