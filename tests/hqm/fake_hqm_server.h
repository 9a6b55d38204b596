#pragma once
// A scriptable HQM server on 127.0.0.1 (a port the system chose) for the command connection
// tests. Every connection is served on a thread of its own, chosen by its opening byte:
//
// - d (command): the script, when given, runs first (by default the greeting is sent);
//   then every framed message the control sends is recorded, and play requests are
//   answered by `playAnswer` (by default with `playReply`), until the control closes.
// - e (data): the data login is recorded and answered with a 20-byte reply (and
//   `dataAfterLogin`, when given); then `dataScript` runs, when given, and the connection
//   is held open until the control closes it (unless the script closed it).
//
// Threads: the test's thread sets everything before HQMConnect and reads the records
// through the waiting getters; the acceptor and connection threads write the records under
// `lock`. Destroy the server after the control, so that the connections have closed.
//
// Header-only: the test folder builds nothing but its *_test.cpp files and the fixture.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "platform/net/winsock.h"

// Little-endian messages built by hand, for the server's answers and the tests' expected
// bytes alike.
class WireBytes {
  public:
    explicit WireBytes(size_t size) : bytes(size, '\0') {}
    WireBytes& Int32(size_t offset, int32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            bytes.at(offset + i) = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
        }
        return *this;
    }
    WireBytes& Int16(size_t offset, int16_t value) {
        bytes.at(offset) = static_cast<char>(static_cast<uint16_t>(value));
        bytes.at(offset + 1) = static_cast<char>(static_cast<uint16_t>(value) >> 8);
        return *this;
    }
    // The characters only; a NUL is what the zero-filled bytes behind them give.
    WireBytes& Text(size_t offset, const std::string& text) {
        bytes.replace(offset, text.size(), text);
        return *this;
    }
    std::string bytes;
};

// A length word and a body.
inline std::string Framed(const std::string& body) {
    return WireBytes(4).Int32(0, static_cast<int32_t>(body.size())).bytes + body;
}

// A greeting body: version, audio type, status, user count, link id, name, param.
inline std::string GreetingBody(int32_t version, int32_t status, int32_t userCount = 1,
                                size_t length = 80) {
    WireBytes greeting(std::max<size_t>(length, 80));
    greeting.Int32(0, version).Int32(4, 1).Int32(8, status).Int32(16, userCount);
    greeting.Int32(24, 17).Text(28, "LINK00ABC").Int32(68, 0x5EED);
    greeting.bytes.resize(length);
    return greeting.bytes;
}

struct ReplyEntry {
    std::string startTime;  // written at entry offset 4, at most 17 characters
    std::string endTime;    // written at entry offset 21
};

// A play reply: the header with `code` and `count`, then one 704-byte entry per element.
inline std::string PlayReplyBody(int32_t code, int32_t count,
                                 const std::vector<ReplyEntry>& entries) {
    WireBytes reply(704 * (entries.size() + 1));
    reply.Int32(4, code).Int32(8, count);
    for (size_t i = 0; i < entries.size(); ++i) {
        reply.Text(708 + 704 * i, entries[i].startTime).Text(725 + 704 * i, entries[i].endTime);
    }
    return reply.bytes;
}

// A one-shot gate a script waits on; the wait gives up after 10 s so that a failing test
// never hangs.
class Gate {
  public:
    void Open() {
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
    bool Wait() {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [this] { return open; });
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
};

class FakeHQMServer;

// One accepted connection, as a script sees it.
class FakePeer {
  public:
    FakePeer(FakeHQMServer& server, int fd) : server(server), fd(fd) {}
    bool Write(const std::string& bytes) { return WriteAll(fd, bytes); }
    bool WriteFramed(const std::string& body) { return Write(Framed(body)); }
    // The next framed message, recorded; nothing once the control closed.
    std::optional<std::string> ReadFramed();
    // The next framed message, not recorded.
    std::optional<std::string> ReadBody();
    // Closes the connection at once; the rest of the session does nothing.
    void Close() {
        CloseDescriptor(fd);
        fd = -1;
    }
    // The same with a reset (RST) instead of an orderly end.
    void Reset() {
        ResetDescriptor(fd);
        fd = -1;
    }
    // Until the control closes the connection (what it sends is dropped).
    void HoldUntilClosed() {
        while (fd >= 0 && ReadExactly(fd, 1).size() == 1) {
        }
    }
    bool IsOpen() const { return fd >= 0; }

  private:
    friend class FakeHQMServer;
    FakeHQMServer& server;
    int fd;
};

class FakeHQMServer {
  public:
    using Script = std::function<void(FakePeer&)>;
    using PlayAnswer = std::function<std::optional<std::string>(const std::string& request)>;

    FakeHQMServer() {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
        acceptor = std::thread([this] { AcceptConnections(); });
    }

    ~FakeHQMServer() {
        {
            std::lock_guard guard(lock);
            stopping = true;
        }
        Probe();  // wakes the acceptor, which then stops
        acceptor.join();
        for (std::thread& session : sessions) {
            session.join();
        }
        WSACleanup();
    }

    FakeHQMServer(const FakeHQMServer&) = delete;
    FakeHQMServer& operator=(const FakeHQMServer&) = delete;

    uint16_t Port() const { return listener.Port(); }

    // Set before the control connects.
    Script commandScript;  // default: send `greeting`
    std::string greeting = GreetingBody(7000, 0);
    PlayAnswer playAnswer;  // default: `playReply`; nothing closes the connection
    std::string playReply = PlayReplyBody(0, 1, {{"20240229100000", "20240229100100"}});
    // A frame body sent on every data connection after its login reply, when not empty.
    std::string dataAfterLogin;
    // Runs on every data connection after its login reply and `dataAfterLogin`; by default
    // the connection is held until the control closes it.
    Script dataScript;

    // Waits (up to 10 s) until `count` command messages (logins, play and time-sync
    // requests, of every command connection in order) were received; returns all so far.
    std::vector<std::string> WaitForCommandMessages(size_t count) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10),
                         [&] { return commandMessages.size() >= count; });
        return commandMessages;
    }

    // Waits (up to 10 s) until `count` data logins were received; returns all so far.
    std::vector<std::string> WaitForDataLogins(size_t count) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10),
                         [&] { return dataLogins.size() >= count; });
        return dataLogins;
    }

    // Waits (up to 10 s) until `count` connections of the control have ended.
    bool WaitForClosedConnections(size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10),
                                [&] { return closedConnections >= count; });
    }

    // How many connections the control had opened when this was called: a probe
    // connection of our own goes behind all of them in the listener's queue.
    size_t SettledConnectionCount() {
        const size_t probeNumber = Probe();
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return probesSeen > probeNumber; });
        return probeOrder.at(probeNumber);
    }

  private:
    friend class FakePeer;
    static constexpr char kProbeOpening = 0;

    // Connects and sends the probe byte; returns the probe's number.
    size_t Probe() {
        size_t number = 0;
        {
            std::lock_guard guard(lock);
            number = probesMade++;
        }
        const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(Port());
        target.sin_addr.s_addr = inet_addr("127.0.0.1");
        if (connect(probe, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
            send(probe, &kProbeOpening, 1, 0);
        }
        closesocket(probe);
        return number;
    }

    void AcceptConnections() {
        for (;;) {
            const int fd = listener.Accept();
            std::lock_guard guard(lock);
            if (fd < 0 || stopping) {
                CloseDescriptor(fd);
                return;
            }
            const size_t order = accepted++;
            sessions.emplace_back([this, fd, order] { Serve(fd, order); });
        }
    }

    void Serve(int fd, size_t order) {
        FakePeer peer(*this, fd);
        const std::string opening = ReadExactly(fd, 1);
        if (opening == "d") {
            ServeCommand(peer);
        } else if (opening == "e") {
            ServeData(peer);
        } else if (opening == std::string(1, kProbeOpening)) {
            std::lock_guard guard(lock);
            // Every connection accepted before the probe was the control's, less the
            // earlier probes.
            probeOrder.push_back(order - probeOrder.size());
            ++probesSeen;
            changed.notify_all();
            peer.Close();
            return;
        }
        peer.Close();
        std::lock_guard guard(lock);
        ++closedConnections;
        changed.notify_all();
    }

    void ServeCommand(FakePeer& peer) {
        if (commandScript) {
            commandScript(peer);
        } else {
            peer.WriteFramed(greeting);
        }
        while (peer.IsOpen()) {
            const std::optional<std::string> message = peer.ReadFramed();
            if (!message) {
                return;
            }
            if (message->size() >= 8 && (*message)[4] == 2) {
                const std::optional<std::string> answer =
                    playAnswer ? playAnswer(*message) : std::optional<std::string>(playReply);
                if (!answer) {
                    return;
                }
                peer.WriteFramed(*answer);
            }
        }
    }

    void ServeData(FakePeer& peer) {
        const std::optional<std::string> login = peer.ReadBody();
        if (!login) {
            return;
        }
        {
            std::lock_guard guard(lock);
            dataLogins.push_back(*login);
            changed.notify_all();
        }
        peer.WriteFramed(WireBytes(20).Int32(4, 20).bytes);
        if (!dataAfterLogin.empty()) {
            peer.WriteFramed(dataAfterLogin);
        }
        if (dataScript) {
            dataScript(peer);
        }
        peer.HoldUntilClosed();
    }

    void Record(const std::string& message) {
        std::lock_guard guard(lock);
        commandMessages.push_back(message);
        changed.notify_all();
    }

    LoopbackListener listener;
    std::thread acceptor;

    std::mutex lock;  // guards everything below
    std::condition_variable changed;
    bool stopping = false;
    std::vector<std::thread> sessions;
    size_t accepted = 0;
    size_t probesMade = 0;
    size_t probesSeen = 0;
    std::vector<size_t> probeOrder;  // per probe: the control's connections before it
    std::vector<std::string> commandMessages;
    std::vector<std::string> dataLogins;
    size_t closedConnections = 0;
};

inline std::optional<std::string> FakePeer::ReadFramed() {
    std::optional<std::string> body = ReadBody();
    if (body) {
        server.Record(*body);
    }
    return body;
}

inline std::optional<std::string> FakePeer::ReadBody() {
    if (fd < 0) {
        return std::nullopt;
    }
    const std::string length = ReadExactly(fd, 4);
    if (length.size() != 4) {
        return std::nullopt;
    }
    uint32_t size = 0;
    std::memcpy(&size, length.data(), 4);
    if (size > (1u << 20)) {
        return std::nullopt;
    }
    std::string body = ReadExactly(fd, size);
    if (body.size() != size) {
        return std::nullopt;
    }
    return body;
}
