/*
 * Keeps TCP sockets non-blocking and does their waiting in poll, where a second descriptor can
 * interrupt it. Connect, send and receive make their system call and, when the kernel cannot go on
 * at once, wait in WaitReady for the socket or the wake descriptor. Nothing here reads the wake
 * descriptor back, so one PosixWake ends the current wait and later ones too. Failures leave with
 * errno already translated, and no state is kept between calls beyond what the kernel holds for
 * the descriptors.
 */
#include "platform/net/posix_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/socket_errors.h"

namespace {

// Several errno values share one code, and a value not listed becomes WSAEINVAL, so callers can
// tell a further error apart only once it has a case here. EPIPE, from sending on a connection
// that is gone, reads as a reset.
int SocketLayerError(int error) {
    switch (error) {
        case EINTR:
            return WSAEINTR;
        case EFAULT:
            return WSAEFAULT;
        case EBADF:
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
        case EPIPE:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        default:
            return WSAEINVAL;
    }
}

PosixResult Failure(int error) {
    return PosixResult{-1, error};
}

// Waits until `fd` is ready for `events` or the wake descriptor fires.
PosixResult WaitReady(int fd, short events, int wakeFd) {
    pollfd watched[2] = {{.fd = fd, .events = events, .revents = 0},
                         {.fd = wakeFd, .events = POLLIN, .revents = 0}};
    for (;;) {
        const int ready = poll(watched, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return Failure(SocketLayerError(errno));
        }
        // The wake is tested before the socket, so a closed socket gives up even when it is ready
        // as well. Otherwise errors and hang-ups count as ready too: the caller's next system call
        // reports what happened.
        if ((watched[1].revents & POLLIN) != 0) {
            return Failure(WSAEINTR);
        }
        return PosixResult{0, 0};
    }
}

}  // namespace

PosixResult PosixTcpSocket() {
    // Non-blocking mode makes a call that cannot proceed return EAGAIN, which leads to the wait
    // that a wake can end; a blocking descriptor would sleep inside the call instead.
    // Close-on-exec keeps the socket out of programs this process starts.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
        return Failure(SocketLayerError(errno));
    }
    return PosixResult{fd, 0};
}

int PosixWakeDescriptor() {
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void PosixWake(int wakeFd) {
    // Adds 1 to the eventfd's counter, which makes it readable. It stays readable, so a thread
    // that begins its wait only after the wake gives up as well.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wakeFd, &one, sizeof one);
}

void PosixClose(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

PosixResult PosixConnect(int fd, uint32_t address, uint16_t port, int wakeFd) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = port;
    target.sin_addr.s_addr = address;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        return PosixResult{0, 0};
    }
    // A connect in progress, or one interrupted by a signal, continues in the kernel, so both
    // cases wait for its outcome instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) {
        return Failure(SocketLayerError(errno));
    }
    if (PosixResult waited = WaitReady(fd, POLLOUT, wakeFd); waited.value < 0) {
        return waited;
    }
    // The socket becomes writable after a failed attempt too, so SO_ERROR decides: 0 means
    // connected, while ECONNREFUSED, for example, leaves as WSAECONNREFUSED.
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return Failure(SocketLayerError(errno));
    }
    return error == 0 ? PosixResult{0, 0} : Failure(SocketLayerError(error));
}

PosixResult PosixSendAll(int fd, const char* data, size_t length, int wakeFd) {
    // The kernel may take only part of the data. Of 10000 bytes it may accept 6000; sent is then
    // 6000 and the next round offers the remaining 4000 from data + 6000. A length of 0 succeeds
    // without a system call.
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a signal that by default
        // ends the process.
        const ssize_t now = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (now >= 0) {
            sent += static_cast<size_t>(now);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return Failure(SocketLayerError(errno));
        }
        // A wake here fails the whole send, and the result does not tell how many bytes had
        // already gone out.
        if (PosixResult waited = WaitReady(fd, POLLOUT, wakeFd); waited.value < 0) {
            return waited;
        }
    }
    return PosixResult{static_cast<long>(sent), 0};
}

PosixResult PosixReceive(int fd, char* data, size_t length, int wakeFd, bool waitFirst) {
    // Saves a recv that would most likely return only EAGAIN. The loop below still handles that
    // answer, so a wrong guess costs time but no data.
    if (waitFirst) {
        if (PosixResult waited = WaitReady(fd, POLLIN, wakeFd); waited.value < 0) {
            return waited;
        }
    }
    for (;;) {
        const ssize_t got = ::recv(fd, data, length, 0);
        // 0 is a success as well: for a non-zero length it means that the peer has closed its
        // side.
        if (got >= 0) {
            return PosixResult{static_cast<long>(got), 0};
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return Failure(SocketLayerError(errno));
        }
        if (PosixResult waited = WaitReady(fd, POLLIN, wakeFd); waited.value < 0) {
            return waited;
        }
    }
}

PosixResult PosixPoll(PosixPollEntry* entries, size_t count, int timeoutMs) {
    std::vector<pollfd> watched;
    // Entry i takes two neighbouring slots, its socket at 2 * i and its wake descriptor at 2 * i +
    // 1, so entry 3 uses slots 6 and 7. The loop that reads the results relies on this order.
    for (size_t i = 0; i < count; ++i) {
        watched.push_back({.fd = entries[i].fd, .events = POLLIN, .revents = 0});
        watched.push_back({.fd = entries[i].wakeFd, .events = POLLIN, .revents = 0});
    }
    for (;;) {
        const int ready = poll(watched.data(), watched.size(), timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return Failure(SocketLayerError(errno));
        }
        long readable = 0;
        for (size_t i = 0; i < count; ++i) {
            // One wake fails the call for the whole set. Entries before it may already have been
            // updated, so the readable flags count only after a success.
            if ((watched[2 * i + 1].revents & POLLIN) != 0) {
                return Failure(WSAEINTR);
            }
            entries[i].readable = (watched[2 * i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            readable += entries[i].readable ? 1 : 0;
        }
        return PosixResult{readable, 0};
    }
}

PosixResult PosixShutdown(int fd, int how) {
    const int posixHow = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (::shutdown(fd, posixHow) != 0) {
        return Failure(SocketLayerError(errno));
    }
    return PosixResult{0, 0};
}

PosixResult PosixSetLinkOptions(int fd, const PosixLinkOptions& options) {
    const int noDelay = options.noDelay ? 1 : 0;
    const int keepAlive = options.keepAlive ? 1 : 0;
    const struct {
        int level;
        int name;
        int value;
    } settings[] = {
        {IPPROTO_TCP, TCP_NODELAY, noDelay},
        {SOL_SOCKET, SO_KEEPALIVE, keepAlive},
        {IPPROTO_TCP, TCP_KEEPIDLE, options.idleSeconds},
        {IPPROTO_TCP, TCP_KEEPINTVL, options.intervalSeconds},
        {IPPROTO_TCP, TCP_KEEPCNT, options.probes},
    };
    // Stops at the first option the kernel refuses; those set before it stay in force.
    for (const auto& setting : settings) {
        if (::setsockopt(fd, setting.level, setting.name, &setting.value, sizeof setting.value) !=
            0) {
            return Failure(SocketLayerError(errno));
        }
    }
    return PosixResult{0, 0};
}

PosixResult PosixGetLinkOptions(int fd, PosixLinkOptions* options) {
    // The order of the values follows the settings table, and the result below picks them by
    // index, so the two must change together. *options is written only after all five reads
    // succeeded.
    int values[5] = {};
    const int settings[5][2] = {{IPPROTO_TCP, TCP_NODELAY},
                                {SOL_SOCKET, SO_KEEPALIVE},
                                {IPPROTO_TCP, TCP_KEEPIDLE},
                                {IPPROTO_TCP, TCP_KEEPINTVL},
                                {IPPROTO_TCP, TCP_KEEPCNT}};
    for (int i = 0; i < 5; ++i) {
        socklen_t size = sizeof values[i];
        if (::getsockopt(fd, settings[i][0], settings[i][1], &values[i], &size) != 0) {
            return Failure(SocketLayerError(errno));
        }
    }
    *options = PosixLinkOptions{values[0] != 0, values[1] != 0, values[2], values[3], values[4]};
    return PosixResult{0, 0};
}

uint32_t PosixDottedAddress(const char* text) {
    return ::inet_addr(text);
}

std::vector<uint32_t> PosixResolve(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the resolver lists an address once for each type it supports; asking
    // for streams avoids such repeats.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<uint32_t> addresses;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) {
        return addresses;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            sockaddr_in address{};
            std::memcpy(&address, entry->ai_addr, sizeof address);
            addresses.push_back(address.sin_addr.s_addr);
        }
    }
    ::freeaddrinfo(found);
    return addresses;
}
