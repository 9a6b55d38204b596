/*
 * Decides from the headers and the URL alone whether a connection may have a control, and where
 * its sound goes. CheckUpgrade runs its tests in a fixed order and returns at the first that
 * fails, so the reason names one cause. ReadAudioChoice is a separate step with its own refusal
 * text. Nothing here keeps state between calls.
 */
#include "web/upgrade_policy.h"

#include "web/access_token.h"
#include "web/listen_address.h"

namespace {

constexpr std::string_view kProtocol = "tarvo.v1";
constexpr std::string_view kTokenPrefix = "tarvo-token.";

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The parts are views into the text, which has to outlive them. "a, b," gives "a" and "b": a
// separator at the end adds no empty part, while "a,,b" does have an empty one in the middle.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const size_t at = text.find(separator);
        parts.push_back(Trimmed(text.substr(0, at)));
        text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
    }
    return parts;
}

// Printable and short, for a log line: a header's value as a stranger sent it.
std::string Shown(std::string_view text) {
    std::string shown;
    for (const char c : text.substr(0, 80)) {
        shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return "\"" + shown + (text.size() > 80 ? "...\"" : "\"");
}

}  // namespace

// A colon counts as the port's separator only behind a closing bracket: "[::1]:8630" splits into
// "[::1]" and "8630", while "[::1]" alone has no port.
bool IsLoopbackHost(std::string_view host, unsigned short port) {
    std::string_view name = host;
    std::string_view portText;
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        name = host.substr(0, colon);
        portText = host.substr(colon + 1);
    }
    if (name == "::1" || !IsLoopbackName(name)) {
        return false;  // an IPv6 literal stands in brackets in a Host header
    }
    const std::string expected = std::to_string(port);
    // A Host without a port means HTTP's default, 80. Otherwise the digits are compared as text,
    // so "08630" does not match 8630.
    return portText.empty() ? port == 80 : portText == expected;
}

UpgradeVerdict CheckUpgrade(const UpgradePolicy& policy, const UpgradeRequest& request) {
    if (!IsLoopbackHost(request.host, policy.port)) {
        return {403, "Host " + Shown(request.host) + " is not this bridge's loopback address"};
    }
    bool allowed = false;
    const std::string port = std::to_string(policy.port);
    // Origins are compared as whole strings, scheme and port included.
    for (const char* own : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
        allowed = allowed || request.origin == own + port;
    }
    for (const std::string& origin : policy.allowedOrigins) {
        allowed = allowed || request.origin == origin;
    }
    if (!allowed) {
        return {403, request.origin.empty()
                         ? std::string("no Origin (a page's origin must be named)")
                         : "Origin " + Shown(request.origin) +
                               " is neither the bridge's own nor an --allow-origin"};
    }
    // The flags are gathered over the whole list before judging, so the order in which the page
    // offers its subprotocols does not matter.
    bool tokenOffered = false;
    bool tokenRight = false;
    bool protocolOffered = false;
    for (const std::string_view offered : Split(request.protocols, ',')) {
        // substr stops at the end of a shorter name, which then compares unequal.
        if (offered.substr(0, kTokenPrefix.size()) == kTokenPrefix) {
            tokenOffered = true;
            tokenRight = tokenRight || SameToken(offered.substr(kTokenPrefix.size()), policy.token);
        }
        protocolOffered = protocolOffered || offered == kProtocol;
    }
    if (!tokenRight) {
        // tokenOffered only selects the wording; the status is 401 either way.
        return {401, tokenOffered ? "the page's token is not this run's"
                                  : "the page offered no tarvo-token subprotocol"};
    }
    if (!protocolOffered) {
        return {403, "the page did not offer the tarvo.v1 subprotocol"};
    }
    return {101, ""};
}

// Other keys of the query are skipped, and of several valid audio choices the last wins. An
// unknown value ends the search at once.
std::optional<AudioChoice> ReadAudioChoice(std::string_view target, std::string* refusal) {
    const size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return AudioChoice::kLocal;
    }
    AudioChoice chosen = AudioChoice::kLocal;
    for (const std::string_view pair : Split(target.substr(question + 1), '&')) {
        if (pair.substr(0, 6) != "audio=") {
            continue;
        }
        const std::string_view choice = pair.substr(6);
        if (choice == "browser") {
            chosen = AudioChoice::kBrowser;
        } else if (choice == "local") {
            chosen = AudioChoice::kLocal;
        } else {
            *refusal = "unknown audio choice " + Shown(choice) + " (audio=local or audio=browser)";
            return std::nullopt;
        }
    }
    return chosen;
}
