/*
 * Finds out whether an HQM server can be reached and how it greets a client, over a short-lived
 * blocking IPv4 connection. Both public functions go through OpenConnection, which resolves the
 * name, connects within the time limit and records the reason on failure. ProbeHQMServer then
 * sends the opening byte, reads and parses the greeting and sorts it into a result, while
 * ConnectionCause only connects and returns a phrase for an error message. Each closes its socket
 * before it returns.
 */
#include "server_probe.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "hqm/hqm_framing.h"
#include "hqm/hqm_messages.h"

namespace {

bool Resolve(const std::string& host, sockaddr_in* address) {
    addrinfo hints{};
    // Asking for IPv4 only guarantees that the first result has the size and layout of the
    // sockaddr_in copied below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 ||
        found == nullptr) {
        return false;
    }
    // Only the first address found is used. It is copied out because freeaddrinfo releases the
    // whole list.
    std::memcpy(address, found->ai_addr, sizeof *address);
    freeaddrinfo(found);
    return true;
}

// A connect that gives up after `timeoutSeconds`; 0 or the errno of the failure.
int ConnectWithin(int fd, const sockaddr_in& address, int timeoutSeconds) {
    // On Linux the send timeout also limits connect. Both limits stay on the socket and apply to
    // each later send or receive separately, so with 5 seconds the whole probe can take longer
    // than 5.
    const timeval timeout{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return 0;
    }
    // A blocking connect that runs into the send timeout fails with EINPROGRESS. Translating it
    // makes the message speak of a timeout and not of an operation still in progress.
    return errno == EINPROGRESS ? ETIMEDOUT : errno;
}

// A connection to host:port, or -1 with `report` saying why there is none.
int OpenConnection(const std::string& host, uint16_t port, int timeoutSeconds,
                   ProbeReport* report) {
    sockaddr_in address{};
    if (!Resolve(host, &address)) {
        report->result = ProbeResult::kNameNotFound;
        return -1;
    }
    // The lookup was made without a service, so the port is filled in here, in network byte order.
    address.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report->result = ProbeResult::kCannotConnect;
        report->detail = std::strerror(errno);
        return -1;
    }
    // The error is held in a variable because close may change errno before the text is made. On
    // success the caller owns the descriptor and has to close it.
    if (const int error = ConnectWithin(fd, address, timeoutSeconds); error != 0) {
        ::close(fd);
        report->result = ProbeResult::kCannotConnect;
        report->detail = std::strerror(error);
        return -1;
    }
    return fd;
}

}  // namespace

// Makes a fresh connection to find the cause, so it describes the server as it is now. Success
// rules out name and network trouble, which leaves the exchange itself.
std::string ConnectionCause(const std::string& host, uint16_t port, int timeoutSeconds) {
    ProbeReport report;
    const int fd = OpenConnection(host, port, timeoutSeconds, &report);
    if (fd >= 0) {
        ::close(fd);
        return "it accepts connections but broke off the opening exchange";
    }
    return report.result == ProbeResult::kNameNotFound ? "cannot find the server \"" + host + "\""
                                                       : "cannot connect: " + report.detail;
}

ProbeReport ProbeHQMServer(const std::string& host, uint16_t port, int timeoutSeconds) {
    ProbeReport report;
    const int fd = OpenConnection(host, port, timeoutSeconds, &report);
    if (fd < 0) {
        return report;
    }
    // MSG_NOSIGNAL makes a send to a closed connection return an error, where SIGPIPE would
    // otherwise end the process.
    auto send = [fd](const BYTE* data, int length) {
        return static_cast<int>(::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL));
    };
    auto receive = [fd](BYTE* buffer, int length) {
        return static_cast<int>(::recv(fd, buffer, static_cast<size_t>(length), 0));
    };
    BYTE area[kHQMGreetingSize];
    DWORD length = 0;
    HQMGreeting greeting{};
    // The steps stop at the first failure, so the parser sees only a message that arrived whole,
    // with the length that the receive step stored.
    const bool greeted = HQMSendOpeningByte(send, kHQMCommandOpening) &&
                         HQMReceiveFramed(receive, area, kHQMGreetingLimits, &length) &&
                         HQMParseGreeting(std::span<const BYTE>(area, length), &greeting);
    ::close(fd);
    if (!greeted) {
        // The greeting's fields count only if it was parsed, so this test comes first. A full
        // server is reported as full even if it is also old. The count holds users in that case
        // and the version for an old server, where a version equal to kOldServerVersion is still
        // old.
        report.result = ProbeResult::kNoGreeting;
    } else if (greeting.status == kHQMStatusTooManyUsers) {
        report.result = ProbeResult::kTooManyUsers;
        report.count = greeting.userCount;
    } else if (greeting.serverVersion <= kOldServerVersion) {
        report.result = ProbeResult::kOldServer;
        report.count = greeting.serverVersion;
    } else {
        report.result = ProbeResult::kGreetingAccepted;
    }
    return report;
}
