#pragma once
// Explains why an HQM link failed. The control reports every failure of its link as one
// event (HQMEvent 2); a tool that wants to tell its user why looks at the server itself:
// it resolves the name, connects, and reads the greeting on a connection of its own,
// without logging in. Blocking, with the given time-out for each step; any thread.

#include <cstdint>
#include <string>

enum class ProbeResult {
    kNameNotFound,     // the server name does not resolve
    kCannotConnect,    // nothing accepts the connection (detail: the system's reason)
    kNoGreeting,       // connected, but no HQM greeting came
    kTooManyUsers,     // the greeting's status says too many users (count: its user count)
    kOldServer,        // the greeting's version is 6100 or less (count: that version)
    kGreetingAccepted  // the greeting passes the control's checks
};

struct ProbeReport {
    ProbeResult result = ProbeResult::kNoGreeting;
    std::string detail;
    int32_t count = 0;
};

ProbeReport ProbeHQMServer(const std::string& host, uint16_t port, int timeoutSeconds);

// Why a server's port could not be talked to, in words: "cannot find the server "X"",
// "cannot connect: Connection refused", or that it accepts connections but broke off the
// opening exchange. Blocking; any thread.
std::string ConnectionCause(const std::string& host, uint16_t port, int timeoutSeconds);
