#pragma once
// POSIX side of the socket layer, kept apart from the Winsock names (the two sets of names
// cannot meet in one file). Every blocking call also watches a wake descriptor: when it
// becomes readable the call gives up with WSAEINTR. Errors come back as socket-layer codes.

#include <cstddef>
#include <cstdint>
#include <vector>

struct PosixResult {
    long value;  // >= 0 on success, -1 on failure
    int error;   // socket-layer code when value is -1
};

PosixResult PosixTcpSocket();
int PosixWakeDescriptor();
void PosixWake(int wakeFd);
void PosixClose(int fd);

// Address and port in network byte order.
PosixResult PosixConnect(int fd, uint32_t address, uint16_t port, int wakeFd);
PosixResult PosixSendAll(int fd, const char* data, size_t length, int wakeFd);
// With `waitFirst` it waits for the socket to be readable before it reads (for a caller
// that knows the last read emptied it).
PosixResult PosixReceive(int fd, char* data, size_t length, int wakeFd, bool waitFirst = false);
PosixResult PosixShutdown(int fd, int how);
// What PosixPoll found for one descriptor.
struct PosixPollEntry {
    int fd;
    int wakeFd;
    bool readable;  // data waits, the peer closed, or the connection failed
};
// Waits up to `timeoutMs` (-1: no limit) until one descriptor is readable; value is the
// count that are, 0 on time-out; WSAEINTR once a wake descriptor became readable.
PosixResult PosixPoll(PosixPollEntry* entries, size_t count, int timeoutMs);

// TCP_NODELAY, and keep-alive probing after `idleSeconds` without traffic, every
// `intervalSeconds`, `probes` times before the connection counts as lost.
struct PosixLinkOptions {
    bool noDelay;
    bool keepAlive;
    int idleSeconds;
    int intervalSeconds;
    int probes;
};
PosixResult PosixSetLinkOptions(int fd, const PosixLinkOptions& options);
PosixResult PosixGetLinkOptions(int fd, PosixLinkOptions* options);

// INADDR_NONE (all ones) when the text is not a dotted address.
uint32_t PosixDottedAddress(const char* text);
// The IPv4 addresses of a name, in network byte order; empty when it does not resolve.
std::vector<uint32_t> PosixResolve(const char* name);
