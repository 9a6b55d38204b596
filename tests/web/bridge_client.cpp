/*
 * Starts the bridge as a child process, learns its port and token from the address it prints, and
 * talks to it over a WebSocket on the loopback address. The client builds its Host, Origin and
 * protocol headers from that port and token unless the test overrides them. Sends block, while
 * reads run the io_context on the caller's thread up to a deadline. Text frames come back as JSON
 * and binary frames are put aside. A failed or timed-out read marks the client closed for good,
 * and later reads then return at once.
 */
#include "tests/web/bridge_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// A folder that can't be opened, such as that of a process that has ended, gives the end iterator
// at once and so counts as 0.
size_t EntriesIn(const std::string& folder) {
    size_t count = 0;
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(folder, ignored);
         it != std::filesystem::directory_iterator(); ++it) {
        ++count;
    }
    return count;
}

// The status that the bridge answers an upgrade with, by plain HTTP: Beast's client
// handshake keeps a refusal's response to itself.
int UpgradeStatus(unsigned short port, const std::string& host, const std::string& target,
                  const std::string* origin, const std::string& protocols) {
    namespace http = beast::http;
    net::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code error;
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), error);
    // 11 means HTTP/1.1, which an upgrade needs.
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_protocol, protocols);
    // A null origin leaves the header out, which is not the same as sending an empty one.
    if (origin != nullptr) {
        request.set(http::field::origin, *origin);
    }
    http::write(stream, request, error);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response, error);
    // Each call overwrites `error`, but a failed connect makes the final read fail as well, so
    // checking once is enough. 0 means that no HTTP answer came.
    return error ? 0 : static_cast<int>(response.result_int());
}

}  // namespace

BridgeChild::BridgeChild(std::vector<std::string> args, ChildOptions options)
    : process(
          kTarvoProgram,
          [&] {
              // Port 0 lets the system pick a free port, so bridges running side by side don't
              // collide. The real port is known only from the printed address.
              std::vector<std::string> all = {"web", "--listen", "127.0.0.1:0"};
              all.insert(all.end(), args.begin(), args.end());
              return all;
          }(),
          [&] {
              options.mergeErrors = true;  // the log beside the address
              return std::move(options);
          }()) {
    const std::string url = process.WaitForLine("http://127.0.0.1:");
    const size_t colon = url.find(':', 7);
    const size_t slash = url.find('/', colon);
    const size_t token_at = url.find("#token=");
    if (url.empty() || colon == std::string::npos || slash == std::string::npos ||
        token_at == std::string::npos) {
        // A constructor can't use ASSERT, which returns a value-less failure from the function, so
        // the failure is recorded here and the port stays 0 and the token empty.
        ADD_FAILURE() << "tarvo web printed no address: " << process.Output();
        return;
    }
    port = static_cast<unsigned short>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
    token = url.substr(token_at + 7);
}

size_t BridgeChild::Threads() const {
    return EntriesIn("/proc/" + std::to_string(process.Pid()) + "/task");
}

size_t BridgeChild::OpenFiles() const {
    return EntriesIn("/proc/" + std::to_string(process.Pid()) + "/fd");
}

BridgeClient::BridgeClient(const BridgeChild& bridge, Upgrade upgrade) {
    ws = std::make_unique<websocket::stream<beast::tcp_stream>>(io);
    beast::error_code error;
    beast::get_lowest_layer(*ws).connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), bridge.port), error);
    if (error) {
        ADD_FAILURE() << "cannot connect to the bridge: " << error.message();
        return;
    }
    const std::string origin = upgrade.origin.empty() ? bridge.Origin() : upgrade.origin;
    const std::string protocols =
        upgrade.protocols.empty() ? "tarvo.v1, tarvo-token." + bridge.token : upgrade.protocols;
    const bool noOrigin = upgrade.noOrigin;
    // The values are captured by copy because the stream keeps this function and calls it later,
    // during the handshake.
    ws->set_option(websocket::stream_base::decorator([=](websocket::request_type& request) {
        if (!noOrigin) {
            request.set(beast::http::field::origin, origin);
        }
        request.set(beast::http::field::sec_websocket_protocol, protocols);
    }));
    const std::string host =
        upgrade.host.empty() ? "127.0.0.1:" + std::to_string(bridge.port) : upgrade.host;
    websocket::response_type response;
    ws->handshake(response, host, upgrade.target, error);
    connected = !error;
    // A refused upgrade is sent a second time with the same headers to learn its status, so the
    // bridge sees two requests for it.
    status = connected ? 101
                       : UpgradeStatus(bridge.port, host, upgrade.target,
                                       noOrigin ? nullptr : &origin, protocols);
    // Empty when the response has no such header.
    protocol = std::string(response[beast::http::field::sec_websocket_protocol]);
}

BridgeClient::~BridgeClient() {
    Close();
}

void BridgeClient::Send(const std::string& text) {
    // The mode stays set on the stream for later writes, so each of the two senders sets its own;
    // otherwise a text sent after a binary frame would go out as binary.
    ws->text(true);
    beast::error_code error;
    ws->write(net::buffer(text), error);
    EXPECT_FALSE(error) << "cannot send: " << error.message();
}

void BridgeClient::SendBinary(const std::string& bytes) {
    ws->binary(true);
    beast::error_code error;
    ws->write(net::buffer(bytes), error);
    EXPECT_FALSE(error) << "cannot send: " << error.message();
}

std::optional<nlohmann::json> BridgeClient::Read(std::chrono::milliseconds timeout) {
    if (!connected || closed) {
        return std::nullopt;
    }
    // Fixed once for the whole call, so binary frames that arrive meanwhile don't extend the wait.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        beast::flat_buffer buffer;
        bool done = false;
        beast::error_code error;
        // The handler writes to locals of this loop pass, so it must have run before the pass
        // ends, on every path.
        ws->async_read(buffer, [&](beast::error_code got, size_t) {
            error = got;
            done = true;
        });
        // An io_context that has run out of work stays stopped, and without the restart the next
        // run would return at once without reading.
        io.restart();
        io.run_until(end);
        if (!done) {
            // The time ran out: the stream is of no further use after the read is cancelled.
            beast::get_lowest_layer(*ws).cancel();
            io.restart();
            // Runs the cancelled read's handler to its end while `buffer`, `done` and `error`
            // still exist.
            io.run();
            closed = true;
            return std::nullopt;
        }
        if (error) {
            closed = true;
            return std::nullopt;
        }
        if (ws->got_text()) {
            // With exceptions turned off, text that isn't JSON comes back as a discarded value
            // instead of throwing.
            return nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        }
        binary.push_back(beast::buffers_to_string(buffer.data()));
    }
}

nlohmann::json BridgeClient::Ask(nlohmann::json request) {
    // An id chosen by the test is kept; otherwise the next one from the counter is used.
    if (!request.contains("id")) {
        request["id"] = nextId++;
    }
    const nlohmann::json id = request["id"];
    Send(request.dump());
    std::optional<nlohmann::json> answer = ReadUntil([&](const nlohmann::json& message) {
        return message.contains("id") && message["id"] == id;
    });
    EXPECT_TRUE(answer.has_value()) << "no answer to " << request.dump();
    // A missing answer gives a null JSON value, so the test goes on after the recorded failure.
    return answer.value_or(nlohmann::json());
}

bool BridgeClient::ClosedByBridge(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!closed && std::chrono::steady_clock::now() < end) {
        if (std::optional<nlohmann::json> message = Read(timeout)) {
            unasked.push_back(*message);
        }
    }
    // A timed-out read sets `closed` too, but leaves the close code at none; the code shows that a
    // close frame really came.
    return closed && ws->reason().code != websocket::close_code::none;
}

void BridgeClient::Close() {
    // Makes a second call, or one after a failed read or upgrade, do nothing, which the destructor
    // relies on after an explicit Close().
    if (connected && !closed) {
        closed = true;
        beast::error_code ignored;
        ws->close(websocket::close_code::normal, ignored);
    }
}
