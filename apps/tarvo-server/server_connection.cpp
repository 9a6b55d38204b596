/*
 * Wraps one connected socket: plain receives and sends, and messages sent behind a length prefix.
 * Receive records its outcome, which FailureText later puts into words, so the text describes the
 * latest receive and not a failed send. Interrupt shuts the socket down but leaves the closing to
 * the destructor, so a blocked call returns while the descriptor stays valid.
 */
#include "apps/tarvo-server/server_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

ServerConnection::ServerConnection(int socket, int id, std::string peer)
    : id(id), peer(std::move(peer)), socket(socket) {
    // Small messages go out at once instead of waiting for earlier data to be acknowledged.
    const int noDelay = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
}

ServerConnection::~ServerConnection() {
    ::close(socket);
}

// May return fewer bytes than asked for; 0 means that the client closed. A call broken off by a
// signal is repeated.
int ServerConnection::Receive(BYTE* buffer, int length) {
    for (;;) {
        const ssize_t received = ::recv(socket, buffer, static_cast<size_t>(length), 0);
        if (received >= 0) {
            lastReceived = static_cast<int>(received);
            return lastReceived;
        }
        if (errno != EINTR) {
            lastReceived = -1;
            lastError = errno;
            return -1;
        }
    }
}

int ServerConnection::Send(const BYTE* data, int length) {
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE.
        const ssize_t sent = ::send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (sent >= 0) {
            return static_cast<int>(sent);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

bool ServerConnection::SendFramed(std::span<const BYTE> body) {
    // The limit keeps the body and its four-byte prefix within 32 bits.
    if (body.empty() || body.size() > UINT32_MAX - 4) {
        return false;
    }
    const auto length = static_cast<uint32_t>(body.size());
    // The length is little-endian and excludes the prefix itself: a body of 300 bytes starts with
    // 2C 01 00 00.
    outgoing.assign({static_cast<BYTE>(length), static_cast<BYTE>(length >> 8),
                     static_cast<BYTE>(length >> 16), static_cast<BYTE>(length >> 24)});
    outgoing.insert(outgoing.end(), body.begin(), body.end());
    size_t sent = 0;
    while (sent < outgoing.size()) {
        // Send takes an int, so a larger rest goes out in pieces; the loop also continues after a
        // partial send.
        const size_t rest = std::min<size_t>(outgoing.size() - sent, INT32_MAX);
        const int now = Send(outgoing.data() + sent, static_cast<int>(rest));
        if (now <= 0) {
            return false;
        }
        sent += static_cast<size_t>(now);
    }
    return true;
}

void ServerConnection::SetReceiveTimeout(int seconds) {
    // Zero seconds means waiting without limit.
    const timeval timeout{seconds, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void ServerConnection::Interrupt() {
    ::shutdown(socket, SHUT_RDWR);
}

std::string ServerConnection::FailureText() const {
    if (lastReceived == 0) {
        return "closed by the client";
    }
    if (lastReceived < 0) {
        // An expired receive timeout is reported with these codes.
        if (lastError == EAGAIN || lastError == EWOULDBLOCK) {
            return "nothing received in time, closing";
        }
        return std::string("receive failed (") + std::strerror(lastError) + "), closing";
    }
    // Bytes did arrive last, so the caller gave up over the message's length.
    return "message of a length this server does not accept, closing";
}
