#pragma once
// The socket layer: IPv4 TCP stream sockets under the names the system's code calls.
// WSAStartup and WSACleanup are counted; while the count is 0 every operation fails with
// WSANOTINITIALISED. A SOCKET is a handle, never a raw descriptor, and handles are never
// reused: closesocket from any thread wakes a connect, send or recv blocked on the same
// socket in another thread (it fails with WSAEINTR), and a stale handle can never reach a
// newer connection. send returns only when every byte is out (or on an error); it never
// raises SIGPIPE. Host names are resolved with the thread-safe getaddrinfo.
//
// Threads: every function is safe on any thread. The handle table has one lock, never held
// across a blocking call. WSAGetLastError is per thread.
//
// These declarations stand in for the system's socket interface and clash with the POSIX
// socket headers: a file includes one or the other, never both.

#include <cstddef>
#include <cstdint>

#include "platform/net/socket_errors.h"
#include "platform/thread/event.h"
#include "platform/win_types.h"

using SOCKET = uintptr_t;
using u_short = uint16_t;
using ULONG = uint32_t;  // 32 bits, unlike the C library's u_long

inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int AF_INET = 2;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int IPPROTO_TCP = 6;

inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

inline constexpr ULONG INADDR_NONE = 0xFFFFFFFF;
inline constexpr ULONG INADDR_ANY = 0;

constexpr WORD MAKEWORD(BYTE low, BYTE high) {
    return static_cast<WORD>(low | (high << 8));
}

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

struct in_addr {
    ULONG s_addr;  // network byte order
};

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    short sin_family;
    u_short sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

struct ADDRINFOA {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    char* ai_canonname;
    sockaddr* ai_addr;
    ADDRINFOA* ai_next;
};

// Version 1.1 up to 2.2 is offered; a request below 1.1 fails with WSAVERNOTSUPPORTED.
// Returns 0 or the error code.
int WSAStartup(WORD versionRequested, WSADATA* data);
// 0, or SOCKET_ERROR when the count was already 0.
int WSACleanup();
int WSAGetLastError();

// Tests stand in a layer that cannot start: while `error` is non-zero, WSAStartup fails
// with it and leaves the count alone. 0 restores normal start-up.
void WSASetStartupFailure(int error);

// Only AF_INET / SOCK_STREAM (protocol 0 or IPPROTO_TCP); INVALID_SOCKET otherwise.
SOCKET socket(int family, int type, int protocol);
// 0 or SOCKET_ERROR; blocks until connected, refused or the socket is closed.
int connect(SOCKET s, const sockaddr* name, int nameLength);
// The byte count (all of `length`), or SOCKET_ERROR.
int send(SOCKET s, const char* buffer, int length, int flags);
// The bytes received (at most `length`), 0 when the peer closed, or SOCKET_ERROR. `flags`
// (like send's) is accepted for the callers' sake and has no effect. A receive of fewer
// than 4096 bytes takes up to 4096 that have arrived and keeps the rest for the next ones.
int recv(SOCKET s, char* buffer, int length, int flags);
int shutdown(SOCKET s, int how);

// WSAPoll's record of one socket: `events` asks, `revents` answers.
struct WSAPOLLFD {
    SOCKET fd;
    short events;
    short revents;
};
inline constexpr short POLL_READABLE = 0x0100;  // data waits, the peer closed, or it failed
// Waits up to `timeout` ms (-1: no limit) until one of the sockets is readable (POLL_READABLE
// asked for each; a peer that closed or reset counts, as recv then returns at once). The
// count of ready sockets, 0 on time-out, or SOCKET_ERROR (WSAEINTR once one is closed).
int WSAPoll(WSAPOLLFD* fds, ULONG count, int timeout);
// Waits until one of `count` events is set, `s` is readable (as POLL_READABLE means) or
// `milliseconds` pass: WAIT_OBJECT_0 + i for the lowest set event i, WAIT_OBJECT_0 + count
// for the socket (readable, or closed meanwhile by closesocket), WAIT_TIMEOUT, or
// WAIT_FAILED for a socket that is not open.
DWORD WSAWaitForEventsOrReadable(SOCKET s, DWORD count, CEvent* const* events, DWORD milliseconds);
int closesocket(SOCKET s);

// The options of every connection of the system's links (beyond the Winsock names): no
// delay for small messages, and keep-alive probes, so that a peer that vanished without
// closing is found within about half a minute (10 s idle, then 5 probes 3 s apart).
struct LinkSocketOptions {
    BOOL noDelay;
    BOOL keepAlive;
    int keepAliveIdleSeconds;
    int keepAliveIntervalSeconds;
    int keepAliveProbes;
};
inline constexpr LinkSocketOptions kLinkSocketOptions{TRUE, TRUE, 10, 3, 5};

// 0 or SOCKET_ERROR.
int SetLinkSocketOptions(SOCKET s, const LinkSocketOptions& options = kLinkSocketOptions);
int GetLinkSocketOptions(SOCKET s, LinkSocketOptions* options);

// A dotted IPv4 address in network byte order, or INADDR_NONE.
ULONG inet_addr(const char* text);

// IPv4 addresses of a host name or a dotted address. 0 on success (free the list with
// freeaddrinfo), else WSAHOST_NOT_FOUND or WSANOTINITIALISED.
int getaddrinfo(const char* nodeName, const char* serviceName, const ADDRINFOA* hints,
                ADDRINFOA** result);
void freeaddrinfo(ADDRINFOA* list);

u_short htons(u_short value);
u_short ntohs(u_short value);
ULONG htonl(ULONG value);
ULONG ntohl(ULONG value);
