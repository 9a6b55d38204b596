/*
 * Maps Winsock-style calls onto the POSIX functions through a table from handles to shared socket
 * entries. A call looks its handle up under the table lock, keeps a share of the entry, and
 * releases the lock before it waits. closesocket removes the table's share and wakes the waiters;
 * the descriptors close when the last share goes. Calls that work on a handle pass their outcome
 * through Fail or Report, which keep the error code per thread. Small receives are served from a
 * buffer in the entry, under a lock of its own.
 */
#include "platform/net/winsock.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/net/posix_socket.h"

namespace {

// One open socket. The descriptor closes when the last user lets go, so a call blocked in
// another thread never finds its descriptor number reused under it.
struct SocketEntry {
    // Takes ownership of both descriptors; from here on only the destructor closes them.
    SocketEntry(int fd, int wakeFd) : fd(fd), wakeFd(wakeFd) {}
    ~SocketEntry() {
        PosixClose(fd);
        PosixClose(wakeFd);
    }
    // A copy would close the same two descriptors a second time, perhaps after their numbers had
    // gone to something else.
    SocketEntry(const SocketEntry&) = delete;
    SocketEntry& operator=(const SocketEntry&) = delete;

    const int fd;
    const int wakeFd;  // readable once closesocket was called

    // Bytes received but not yet asked for: a small receive takes what has arrived (a
    // frame's length word and its body together), so the next one needs no system call.
    // readLock guards these four; held across a blocked receive, it only orders receives
    // on the same socket, and closesocket does not take it.
    std::mutex readLock;
    std::unique_ptr<char[]> readAhead;  // kReadAheadBytes once a small receive happened
    size_t readStart = 0;
    size_t readEnd = 0;
    // The last read ahead took less than it could, so the socket was empty: the next one
    // waits for it to be readable instead of trying a read that would find nothing.
    bool drained = false;
};

// Receives of fewer bytes than this read ahead into the socket's own buffer.
constexpr size_t kReadAheadBytes = 4096;

struct SocketLayer {
    std::mutex lock;  // guards everything below
    int startups = 0;
    int startupFailure = 0;
    // Counts up from 1 under the lock and is not derived from the descriptor number, which the
    // system does reuse.
    SOCKET nextHandle = 1;
    std::unordered_map<SOCKET, std::shared_ptr<SocketEntry>> sockets;
};

SocketLayer& Layer() {
    static auto* layer = new SocketLayer;  // never destroyed: sockets may outlive statics
    return *layer;
}

// Written only on failure. A success leaves the older code in place, so the value means something
// only right after a call has failed.
thread_local int lastError = 0;

int Fail(int error) {
    lastError = error;
    return SOCKET_ERROR;
}

// For the calls that have no handle to look up; Find makes the same test for the others.
bool Started() {
    SocketLayer& layer = Layer();
    std::lock_guard guard(layer.lock);
    return layer.startups > 0;
}

// The entry of an open socket, or null with the error set.
std::shared_ptr<SocketEntry> Find(SOCKET s) {
    SocketLayer& layer = Layer();
    std::lock_guard guard(layer.lock);
    if (layer.startups == 0) {
        lastError = WSANOTINITIALISED;
        return nullptr;
    }
    auto found = layer.sockets.find(s);
    if (found == layer.sockets.end()) {
        lastError = WSAENOTSOCK;
        return nullptr;
    }
    // The copy is made under the lock, so the caller owns a share before closesocket can remove
    // the table's. The descriptors then stay open until the caller lets go.
    return found->second;
}

// Turns a POSIX result into the Winsock convention: the value itself, or SOCKET_ERROR with the
// code stored. Byte counts fit an int because send and recv take their lengths as int.
int Report(PosixResult result) {
    if (result.value < 0) {
        return Fail(result.error);
    }
    return static_cast<int>(result.value);
}

void CopyText(char* field, size_t size, const char* text) {
    // strncpy writes no terminator when the text fills the space it is given, so the last byte is
    // set separately.
    std::strncpy(field, text, size - 1);
    field[size - 1] = '\0';
}

}  // namespace

int WSAStartup(WORD versionRequested, WSADATA* data) {
    SocketLayer& layer = Layer();
    std::lock_guard guard(layer.lock);
    // Comes before the version test and the count, so a start that fails here needs no matching
    // WSACleanup.
    if (layer.startupFailure != 0) {
        return layer.startupFailure;
    }
    // The major version is the low byte: 0x0101 asks for 1.1 and passes, while 0x0001 asks for 1.0
    // and is refused.
    const BYTE major = static_cast<BYTE>(versionRequested & 0xFF);
    const BYTE minor = static_cast<BYTE>(versionRequested >> 8);
    if (major < 1 || (major == 1 && minor < 1)) {
        return WSAVERNOTSUPPORTED;
    }
    ++layer.startups;
    if (data != nullptr) {
        *data = WSADATA{};
        // A request for major version 2 or above is answered with 2.2; a lower one that passed the
        // test gets back what it asked for.
        data->wVersion = major >= 2 ? MAKEWORD(2, 2) : versionRequested;
        data->wHighVersion = MAKEWORD(2, 2);
        CopyText(data->szDescription, sizeof data->szDescription, "IPv4 TCP sockets");
        CopyText(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    }
    return 0;
}

int WSACleanup() {
    SocketLayer& layer = Layer();
    std::lock_guard guard(layer.lock);
    // Refusing here keeps the count from going negative, which would make a later WSAStartup leave
    // it at 0 or below.
    if (layer.startups == 0) {
        return Fail(WSANOTINITIALISED);
    }
    --layer.startups;
    return 0;
}

int WSAGetLastError() {
    return lastError;
}

void WSASetStartupFailure(int error) {
    SocketLayer& layer = Layer();
    std::lock_guard guard(layer.lock);
    layer.startupFailure = error;
}

SOCKET socket(int family, int type, int protocol) {
    if (!Started()) {
        Fail(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    if (family != AF_INET || type != SOCK_STREAM || (protocol != 0 && protocol != IPPROTO_TCP)) {
        Fail(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    const PosixResult created = PosixTcpSocket();
    if (created.value < 0) {
        Fail(created.error);
        return INVALID_SOCKET;
    }
    // Until the entry exists nothing owns the new descriptor, so it has to be closed by hand if
    // the wake descriptor cannot be made.
    const int wakeFd = PosixWakeDescriptor();
    if (wakeFd < 0) {
        PosixClose(static_cast<int>(created.value));
        Fail(WSAEMFILE);
        return INVALID_SOCKET;
    }
    auto entry = std::make_shared<SocketEntry>(static_cast<int>(created.value), wakeFd);
    // The lock is taken only now, so the system calls above do not hold up other sockets.
    SocketLayer& layer = Layer();
    std::lock_guard guard(layer.lock);
    const SOCKET handle = layer.nextHandle++;
    layer.sockets.emplace(handle, std::move(entry));
    return handle;
}

int connect(SOCKET s, const sockaddr* name, int nameLength) {
    std::shared_ptr<SocketEntry> entry = Find(s);
    if (entry == nullptr) {
        return SOCKET_ERROR;
    }
    if (name == nullptr || nameLength < static_cast<int>(sizeof(sockaddr_in))) {
        return Fail(WSAEFAULT);
    }
    // Copied into a properly typed local, so the caller's buffer needs no particular alignment.
    // Address and port are already in network byte order and are passed on unchanged.
    sockaddr_in target{};
    std::memcpy(&target, name, sizeof target);
    if (target.sin_family != AF_INET) {
        return Fail(WSAEAFNOSUPPORT);
    }
    return Report(PosixConnect(entry->fd, target.sin_addr.s_addr, target.sin_port, entry->wakeFd));
}

int send(SOCKET s, const char* buffer, int length, int /*flags*/) {
    std::shared_ptr<SocketEntry> entry = Find(s);
    if (entry == nullptr) {
        return SOCKET_ERROR;
    }
    if (length < 0 || (buffer == nullptr && length > 0)) {
        return Fail(WSAEFAULT);
    }
    // Works without a lock on the entry, so one thread can send while another is blocked in recv
    // on the same socket.
    return Report(PosixSendAll(entry->fd, buffer, static_cast<size_t>(length), entry->wakeFd));
}

int recv(SOCKET s, char* buffer, int length, int /*flags*/) {
    std::shared_ptr<SocketEntry> entry = Find(s);
    if (entry == nullptr) {
        return SOCKET_ERROR;
    }
    if (length < 0 || (buffer == nullptr && length > 0)) {
        return Fail(WSAEFAULT);
    }
    const size_t wanted = static_cast<size_t>(length);
    // Held from the test for buffered bytes to the copy, so two receiving threads cannot take the
    // same bytes or refill the buffer under each other.
    std::lock_guard guard(entry->readLock);
    if (entry->readStart == entry->readEnd) {
        // Reached only with the buffer empty, so a large receive can go straight into the caller's
        // memory without overtaking bytes that arrived earlier.
        if (wanted == 0 || wanted >= kReadAheadBytes) {
            return Report(PosixReceive(entry->fd, buffer, wanted, entry->wakeFd));
        }
        if (entry->readAhead == nullptr) {
            entry->readAhead = std::make_unique<char[]>(kReadAheadBytes);
        }
        const PosixResult got = PosixReceive(entry->fd, entry->readAhead.get(), kReadAheadBytes,
                                             entry->wakeFd, entry->drained);
        // An error or a closed peer leaves the buffer empty and the drained flag as it was, so the
        // next small receive asks the socket again.
        if (got.value <= 0) {
            return Report(got);
        }
        // Suppose a receive of 4 bytes finds 100 waiting. All 100 are read, drained becomes true
        // because 100 is below 4096, and 4 are handed out. A following receive of 96 is then
        // served from memory.
        entry->drained = static_cast<size_t>(got.value) < kReadAheadBytes;
        entry->readStart = 0;
        entry->readEnd = static_cast<size_t>(got.value);
    }
    // Hands out only what is buffered, even if more was wanted: with 96 bytes left, a request for
    // 8192 returns 96. Callers that need an exact count must loop.
    const size_t taken = std::min(wanted, entry->readEnd - entry->readStart);
    std::memcpy(buffer, entry->readAhead.get() + entry->readStart, taken);
    entry->readStart += taken;
    return static_cast<int>(taken);
}

int WSAPoll(WSAPOLLFD* fds, ULONG count, int timeout) {
    if (fds == nullptr || count == 0) {
        return Fail(WSAEINVAL);
    }
    // The entries are held for the wait, so their descriptors stay open under it.
    std::vector<std::shared_ptr<SocketEntry>> held;
    std::vector<PosixPollEntry> watched;
    for (ULONG i = 0; i < count; ++i) {
        // One handle that is not open fails the whole call before any waiting, with the error
        // already set by Find.
        std::shared_ptr<SocketEntry> entry = Find(fds[i].fd);
        if (entry == nullptr) {
            return SOCKET_ERROR;
        }
        watched.push_back({entry->fd, entry->wakeFd, false});
        held.push_back(std::move(entry));
    }
    const int ready = Report(PosixPoll(watched.data(), watched.size(), timeout));
    // On failure the caller's revents fields are left untouched; on a time-out they are all
    // cleared.
    if (ready >= 0) {
        for (ULONG i = 0; i < count; ++i) {
            fds[i].revents = watched[i].readable ? POLL_READABLE : 0;
        }
    }
    return ready;
}

DWORD WSAWaitForEventsOrReadable(SOCKET s, DWORD count, CEvent* const* events, DWORD milliseconds) {
    // The entry is held for the wait, so its descriptors stay open under it.
    const std::shared_ptr<SocketEntry> entry = Find(s);
    if (entry == nullptr) {
        return WAIT_FAILED;
    }
    const int descriptors[2] = {entry->fd, entry->wakeFd};
    // The two descriptors are numbered after the events. With 2 events the socket is index 2 and
    // the wake descriptor index 3; 3 is folded into 2, so a close by another thread looks to the
    // caller like a readable socket.
    const DWORD result =
        WaitForMultipleObjectsOrDescriptors(count, events, descriptors, 2, milliseconds);
    return result == WAIT_OBJECT_0 + count + 1 ? WAIT_OBJECT_0 + count : result;
}

int shutdown(SOCKET s, int how) {
    std::shared_ptr<SocketEntry> entry = Find(s);
    if (entry == nullptr) {
        return SOCKET_ERROR;
    }
    // Checked here because PosixShutdown treats any value other than 0 and 1 as both directions.
    if (how < SD_RECEIVE || how > SD_BOTH) {
        return Fail(WSAEINVAL);
    }
    return Report(PosixShutdown(entry->fd, how));
}

int closesocket(SOCKET s) {
    // Declared outside the locked block, so if this is the last share the descriptors close after
    // the table lock is released.
    std::shared_ptr<SocketEntry> entry;
    {
        SocketLayer& layer = Layer();
        std::lock_guard guard(layer.lock);
        if (layer.startups == 0) {
            return Fail(WSANOTINITIALISED);
        }
        auto found = layer.sockets.find(s);
        if (found == layer.sockets.end()) {
            return Fail(WSAENOTSOCK);
        }
        // Once the entry has left the table, new calls with this handle fail with WSAENOTSOCK.
        // Removing it before the wake means no call can find the socket after the waiters were
        // told to stop.
        entry = std::move(found->second);
        layer.sockets.erase(found);
    }
    // Calls still blocked on it give up; the descriptor closes when the last one returns.
    PosixWake(entry->wakeFd);
    return 0;
}

int SetLinkSocketOptions(SOCKET s, const LinkSocketOptions& options) {
    std::shared_ptr<SocketEntry> entry = Find(s);
    if (entry == nullptr) {
        return SOCKET_ERROR;
    }
    // Any non-zero BOOL counts as true, so it is compared with FALSE and not with TRUE.
    const PosixLinkOptions posix{options.noDelay != FALSE, options.keepAlive != FALSE,
                                 options.keepAliveIdleSeconds, options.keepAliveIntervalSeconds,
                                 options.keepAliveProbes};
    return Report(PosixSetLinkOptions(entry->fd, posix));
}

int GetLinkSocketOptions(SOCKET s, LinkSocketOptions* options) {
    std::shared_ptr<SocketEntry> entry = Find(s);
    if (entry == nullptr) {
        return SOCKET_ERROR;
    }
    if (options == nullptr) {
        return Fail(WSAEFAULT);
    }
    PosixLinkOptions posix{};
    const int result = Report(PosixGetLinkOptions(entry->fd, &posix));
    // *options changes only when all settings could be read.
    if (result == 0) {
        *options = LinkSocketOptions{posix.noDelay ? TRUE : FALSE, posix.keepAlive ? TRUE : FALSE,
                                     posix.idleSeconds, posix.intervalSeconds, posix.probes};
    }
    return result;
}

ULONG inet_addr(const char* text) {
    if (text == nullptr) {
        return INADDR_NONE;
    }
    return PosixDottedAddress(text);
}

int getaddrinfo(const char* nodeName, const char* /*serviceName*/, const ADDRINFOA* hints,
                ADDRINFOA** result) {
    if (result == nullptr) {
        return WSAEFAULT;
    }
    *result = nullptr;
    // From here on the error codes are the return value itself; the per-thread error is not
    // touched.
    if (!Started()) {
        return WSANOTINITIALISED;
    }
    if (hints != nullptr && hints->ai_family != 0 && hints->ai_family != AF_INET) {
        return WSAEAFNOSUPPORT;
    }
    if (nodeName == nullptr || nodeName[0] == '\0') {
        return WSAHOST_NOT_FOUND;
    }
    const std::vector<uint32_t> addresses = PosixResolve(nodeName);
    if (addresses.empty()) {
        return WSAHOST_NOT_FOUND;
    }
    // Points at the link to be filled next, first *result and then each ai_next, so the list keeps
    // the resolver's order without a special case for the first entry.
    ADDRINFOA** tail = result;
    for (uint32_t address : addresses) {
        auto* entry = new ADDRINFOA{};
        auto* socketAddress = new sockaddr_in{};
        // The port stays 0, since the service name is ignored; a caller that connects with this
        // address has to fill it in.
        socketAddress->sin_family = AF_INET;
        socketAddress->sin_addr.s_addr = address;
        entry->ai_family = AF_INET;
        entry->ai_socktype = SOCK_STREAM;
        entry->ai_protocol = IPPROTO_TCP;
        entry->ai_addrlen = sizeof(sockaddr_in);
        entry->ai_addr = reinterpret_cast<sockaddr*>(socketAddress);
        *tail = entry;
        tail = &entry->ai_next;
    }
    return 0;
}

void freeaddrinfo(ADDRINFOA* list) {
    while (list != nullptr) {
        // Read before the node is deleted. The address is deleted as the sockaddr_in it was
        // allocated as, so only lists built by getaddrinfo above belong here.
        ADDRINFOA* next = list->ai_next;
        delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
        delete list;
        list = next;
    }
}

u_short htons(u_short value) {
    if constexpr (std::endian::native == std::endian::little) {
        // The operands are widened to int, so the cast drops the excess high byte: 0x1F90 gives
        // 0x1F901F and then 0x901F.
        return static_cast<u_short>((value >> 8) | (value << 8));
    }
    return value;
}

u_short ntohs(u_short value) {
    // Swapping two bytes is its own inverse, so one function serves both directions; the same
    // holds for ntohl.
    return htons(value);
}

ULONG htonl(ULONG value) {
    if constexpr (std::endian::native == std::endian::little) {
        // Each term moves one byte to its mirrored place: 0x01020304 gives 0x01, 0x0200, 0x030000
        // and 0x04000000, together 0x04030201.
        return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
    }
    return value;
}

ULONG ntohl(ULONG value) {
    return htonl(value);
}
