#pragma once
// What a page does with the bridge, from a test: `tarvo web` run as a user runs it (a
// child process on a loopback port of its own choosing), and a WebSocket client (Boost.Beast)
// that upgrades as tarvo.js does and speaks the host's messages, one per text frame.
//
// Threads: the test's thread makes every call.

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/apps/child_process.h"

// tarvo web --listen 127.0.0.1:0 `args`, with the port and token of the address it prints.
class BridgeChild {
  public:
    explicit BridgeChild(std::vector<std::string> args = {}, ChildOptions options = {});
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    // The number of the bridge's threads now (/proc/PID/task).
    size_t Threads() const;
    size_t OpenFiles() const;

    ChildProcess process;
    unsigned short port = 0;
    std::string token;
};

// The request headers of an upgrade; empty fields are left out.
struct Upgrade {
    std::string host = {};       // default: 127.0.0.1:PORT
    std::string origin = {};     // default: the bridge's own
    std::string protocols = {};  // default: "tarvo.v1, tarvo-token.<token>"
    std::string target = "/control";
    bool noOrigin = false;
};

class BridgeClient {
  public:
    static constexpr std::chrono::milliseconds kWait{15000};

    // Opens the WebSocket; Connected() tells whether the upgrade was accepted, Status() the
    // HTTP status of a refusal.
    BridgeClient(const BridgeChild& bridge, Upgrade upgrade = {});
    ~BridgeClient();
    bool Connected() const { return connected; }
    int Status() const { return status; }
    std::string AcceptedProtocol() const { return protocol; }

    void Send(const std::string& text);
    void SendBinary(const std::string& bytes);
    // The next message; nullopt when none came in time or the connection closed. Binary
    // frames (audio=browser) read meanwhile go to `binary`.
    std::optional<nlohmann::json> Read(std::chrono::milliseconds timeout = kWait);
    // Sends a request and reads until its answer (the one with its id), keeping what came
    // before it in Unasked().
    nlohmann::json Ask(nlohmann::json request);
    // Reads until a message for which `match` is true; nullopt when none came in time.
    template <class Match>
    std::optional<nlohmann::json> ReadUntil(Match match,
                                            std::chrono::milliseconds timeout = kWait) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            std::optional<nlohmann::json> message = Read(left);
            if (!message) {
                return std::nullopt;
            }
            if (match(*message)) {
                return message;
            }
            unasked.push_back(*message);
        }
        return std::nullopt;
    }
    // True once the bridge closed the connection (after the messages it sent before).
    bool ClosedByBridge(std::chrono::milliseconds timeout = kWait);
    void Close();

    std::vector<nlohmann::json> unasked;  // messages read while waiting for another
    std::vector<std::string> binary;      // binary frames, in the order they came

  private:
    boost::asio::io_context io;
    std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws;
    bool connected = false;
    bool closed = false;
    int status = 0;
    std::string protocol;
    int nextId = 1000;
};
