/*
 * Opens an IPv4 listening socket and hands out connections until a second descriptor signals the
 * end. Open must succeed before Accept or BoundName is used. The caller owns each socket that
 * Accept returns; the destructor closes only the listening one.
 */
#include "apps/tarvo-server/tcp_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

std::string Name(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

bool Resolve(const std::string& name, in_addr* address) {
    if (inet_pton(AF_INET, name.c_str(), address) == 1) {
        return true;
    }
    // Anything but a dotted address goes to the resolver. Asking for AF_INET alone makes the cast
    // to sockaddr_in below valid, and the first result is taken.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace

TcpListener::~TcpListener() {
    if (socket >= 0) {
        ::close(socket);
    }
}

bool TcpListener::Open(const std::string& address, uint16_t port, std::string* error) {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    if (!Resolve(address, &bound.sin_addr)) {
        *error = "cannot resolve the address " + address;
        return false;
    }
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
        ::listen(socket, SOMAXCONN) != 0) {
        *error = "cannot listen on " + Name(bound) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int TcpListener::Accept(int wakeFd, std::string* peer) {
    for (;;) {
        pollfd waits[2] = {{socket, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // Checked before the listening socket, so a wake-up wins over waiting clients. Nothing is
        // read from wakeFd, so it stays readable for others that watch it.
        if (waits[1].revents != 0) {
            return -1;
        }
        if (waits[0].revents == 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const int connection =
            ::accept4(socket, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
        if (connection >= 0) {
            *peer = Name(from);
            return connection;
        }
        // A connection that went away before it was accepted must not end the server, nor
        // a passing shortage of descriptors or memory, which is given a moment to pass.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // The waiting connection stays queued, so poll would return at once and the loop would
            // spin without this pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else if (errno != EINTR && errno != ECONNABORTED) {
            return -1;
        }
    }
}

// Asks the system for the address, because after Open with port 0 only the socket knows the port
// chosen.
std::string TcpListener::BoundName() const {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
    return Name(bound);
}
