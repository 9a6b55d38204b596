#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

LoopbackListener::LoopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        return;
    }
    // Port 0 let the system choose, so the real number has to be asked for after the bind.
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    Close();
}

int LoopbackListener::Accept() {
    for (;;) {
        const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted >= 0 || errno != EINTR) {
            return accepted;
        }
    }
}

void LoopbackListener::Shutdown() {
    ::shutdown(fd, SHUT_RDWR);
}

void LoopbackListener::Close() {
    // The exchange hands the descriptor to one caller only, so a second Close, or the destructor
    // after Close, does nothing.
    if (const int closing = fd.exchange(-1); closing >= 0) {
        ::close(closing);
    }
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error instead of SIGPIPE.
        const ssize_t now = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (now <= 0) {
            return false;
        }
        sent += static_cast<size_t>(now);
    }
    return true;
}

std::string ReadExactly(int fd, size_t count) {
    std::string bytes(count, '\0');
    size_t got = 0;
    while (got < count) {
        const ssize_t now = ::recv(fd, bytes.data() + got, count - got, 0);
        if (now <= 0) {
            break;
        }
        got += static_cast<size_t>(now);
    }
    // If the peer ends early or an error occurs, the result is shorter than count.
    bytes.resize(got);
    return bytes;
}

void CloseDescriptor(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

void ResetDescriptor(int fd) {
    if (fd >= 0) {
        const linger abort{1, 0};  // a close with no lingering sends a reset
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    }
}

uint16_t UnusedLoopbackPort() {
    LoopbackListener listener;
    return listener.Port();
}
