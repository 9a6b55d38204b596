/*
 * Runs an HTTP and WebSocket server on one thread, serving the page's files and giving each
 * accepted WebSocket a control. An HttpSession reads requests and, on an upgrade that passes the
 * policy, moves its stream into a ControlConnection. Messages from the page go to the
 * ControlThread; what comes back is posted to the network thread and leaves through an outbox, one
 * write at a time. A connection ends in two halves, socket and control thread, in either order,
 * and the Bridge keeps it in its set until the control has ended. Pending handlers hold shared
 * pointers, which keep sessions and connections alive.
 */
#include "web/web_bridge.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <set>

#include "apps/tarvo/host_output.h"
#include "platform/sound/page_audio_link.h"
#include "web/access_token.h"
#include "web/control_thread.h"
#include "web/page_files.h"
#include "web/upgrade_policy.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// A message larger than this ends the connection (the WebSocket layer refuses it);
// messages between kLargestMessage and this are read, dropped and answered with an error.
constexpr size_t kLargestFrameRead = 64 << 20;
constexpr size_t kLargestHttpHeader = 8 << 10;
// A page that stops reading while its control goes on talking is closed at this many
// messages waiting, so that it cannot grow the bridge without bound.
constexpr size_t kLongestOutbox = 20000;
// Read starts this limit anew for each request, and it covers the writing of the answer too.
// Upgrade lifts it.
constexpr auto kHttpIdle = std::chrono::seconds(30);

void Log(const std::string& line) {
    std::fprintf(stderr, "tarvo web: %s\n", line.c_str());
    std::fflush(stderr);
}

// The page may already be gone here. The overload with an error code then gives an empty endpoint,
// where the other one would throw out of the accept handler and end the loop.
std::string Peer(const tcp::socket& socket) {
    beast::error_code ignored;
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// Copies nothing, so the result is valid only as long as the request it points into.
std::string_view View(beast::string_view text) {
    return {text.data(), text.size()};
}

// A list header may be sent as several lines. "tarvo.v1" and "tarvo-token.x" on separate lines
// become "tarvo.v1,tarvo-token.x", the single list that CheckUpgrade splits.
std::string Joined(const http::request<http::empty_body>& request, http::field field) {
    std::string joined;
    for (auto [at, end] = request.equal_range(field); at != end; ++at) {
        joined += (joined.empty() ? "" : ",") + std::string(at->value());
    }
    return joined;
}

// Declared ahead because connections and sessions refer to the bridge while the bridge holds a set
// of connections. Their methods that use its fields are defined after the class.
class Bridge;

// The answer to a page's probe request (web_bridge.h), as the message's text.
std::string ProbeAnswer(const ServerProbe& probe, const std::string& text) {
    const nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    HostJson answer;
    // Copied before the checks, so that an error answer carries the id as well and the page can
    // match it to its request.
    if (request.contains("id")) {
        answer["id"] = request["id"];
    }
    // The const lookup needs the key to exist, so the text passed in has to be a probe request.
    const nlohmann::json& what = request["probe"];
    // The order matters: value() throws on anything but an object, so is_object comes first. The
    // port is tested at 64 bits before it is narrowed, since 65616 as an unsigned short would turn
    // into 80.
    if (!probe || !what.is_object() || !what.value("host", nlohmann::json()).is_string() ||
        !what.value("port", nlohmann::json()).is_number_integer() ||
        what["port"].get<int64_t>() < 1 || what["port"].get<int64_t>() > 65535) {
        answer["error"] = probe ? "a probe names a server: {\"host\":\"…\",\"port\":1-65535}"
                                : "this bridge probes no servers";
        return MessageText(answer);
    }
    const ServerProbeAnswer result = probe(what["host"].get<std::string>(),
                                           static_cast<unsigned short>(what["port"].get<int>()));
    answer["result"] = {{"kind", result.kind}, {"text", result.text}};
    return MessageText(answer);
}

// One WebSocket connection and its control. The network thread owns every field but
// `control`'s thread; the control thread reaches the connection only through posts.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
  public:
    ControlConnection(Bridge& bridge, beast::tcp_stream stream, std::string peer, AudioChoice audio)
        : bridge(bridge), ws(std::move(stream)), peer(std::move(peer)), audio(audio) {}

    void Accept(http::request<http::empty_body> request, std::string refusal);
    void Shutdown();
    bool HasControl() const { return control != nullptr; }

  private:
    void OnAccepted(beast::error_code error);
    void StartControl();
    void ReadSome();
    void OnRead(beast::error_code error);
    void OnMessage(bool text);
    void Queue(std::string text, bool binary = false);
    void ReceiveAudio();
    void DetachPageAudio();
    void WriteNext();
    void CloseSoon(websocket::close_code code, std::string reason);
    void OnControlEnded(bool quit);
    void Closed();

    Bridge& bridge;
    websocket::stream<beast::tcp_stream> ws;
    const std::string peer;
    const AudioChoice audio;
    std::string refusal;  // why this connection gets no control, or ""
    // Holds the bytes of one read; OnRead empties it before the next.
    beast::flat_buffer buffer;
    std::string message;  // the message being read
    // Counts the bytes of an oversized message too, although they are not kept in message.
    size_t messageSize = 0;
    struct Outgoing {
        std::string data;
        bool binary;
    };
    // While writing is true the front entry is the one on its way and has to stay in place,
    // because the write points into its text. Appending to a deque does not move the entries it
    // holds.
    std::deque<Outgoing> outbox;
    bool writing = false;
    bool closing = false;  // no more messages: a close is under way or waits for the outbox
    // Set while a close waits for the outbox to drain; WriteNext sends it.
    std::optional<websocket::close_reason> pendingClose;
    // True from the finished handshake until a read fails. Queue and CloseSoon do nothing outside
    // that time.
    bool open = false;
    // Null before the start, on a refused connection and after OnControlEnded. Closed uses this to
    // tell whether a thread still has to end.
    std::unique_ptr<ControlThread> control;
    // audio=browser: the control's speaker and microphone; its sink posts to this thread.
    std::shared_ptr<CPageAudioLink> pageAudio;
    uint64_t refusedAudioFrames = 0;
};

// One HTTP connection: files, or the upgrade that becomes a ControlConnection.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    // Members are initialised in the order of their declaration, so peer, declared before stream,
    // reads the socket's address before the socket is moved away.
    HttpSession(Bridge& bridge, tcp::socket socket)
        : bridge(bridge), peer(Peer(socket)), stream(std::move(socket)) {}
    void Read();

  private:
    void OnRead(beast::error_code error);
    void Upgrade(http::request<http::empty_body> request);
    void Refuse(http::status status, const std::string& reason);
    void Serve(const http::request<http::empty_body>& request);
    template <class Response>
    void Send(Response response);

    Bridge& bridge;
    const std::string peer;
    beast::tcp_stream stream;
    // Kept from one request to the next, since a read can already have taken in the start of the
    // following one.
    beast::flat_buffer buffer;
    // A parser handles one message, so Read builds a new one in place for each request.
    std::optional<http::request_parser<http::empty_body>> parser;
};

class Bridge {
  public:
    explicit Bridge(const WebBridgeOptions& options)
        : options(options), acceptor(io), signals(io, SIGINT, SIGTERM) {
        // Made once per run. Url hands it to the page and CheckUpgrade compares it with what the
        // page offers.
        policy.token = NewAccessToken();
        policy.allowedOrigins = options.allowedOrigins;
    }

    // Each step runs only if the steps before it left no error, and one place at the end turns the
    // first failure into text.
    bool Listen(std::string* error) {
        beast::error_code code;
        const tcp::endpoint endpoint(net::ip::make_address(options.listen.host, code),
                                     options.listen.port);
        if (!code) {
            acceptor.open(endpoint.protocol(), code);
        }
        if (!code) {
            // Lets a restarted bridge bind its port while old connections of the previous run
            // still linger in the system.
            acceptor.set_option(net::socket_base::reuse_address(true), code);
            acceptor.bind(endpoint, code);
        }
        if (!code) {
            acceptor.listen(net::socket_base::max_listen_connections, code);
        }
        if (code) {
            *error = "cannot listen on " + options.listen.host + ":" +
                     std::to_string(options.listen.port) + ": " + code.message();
            return false;
        }
        // With port 0 the system picks one, so the real number is read back. Url and the Host and
        // Origin checks all use this value, which is why Listen has to come before them.
        policy.port = acceptor.local_endpoint().port();
        return true;
    }

    std::string Url() const {
        const std::string host = options.listen.host.find(':') != std::string::npos
                                     ? "[" + options.listen.host + "]"
                                     : options.listen.host;
        return "http://" + host + ":" + std::to_string(policy.port) + "/#token=" + policy.token;
    }

    void Run() {
        InstallHostRouting(options.debug);
        Accept();
        signals.async_wait([this](beast::error_code error, int) {
            if (!error) {
                Stop();
            }
        });
        io.run();
        RemoveHostRouting();
    }

    // Ctrl-C: no new connections; every control ends; the loop returns when all ended.
    void Stop() {
        Log("stopping: ending " + std::to_string(connections.size()) + " connection(s)");
        // Set before the connections are shut down: from here on Upgrade refuses new controls and
        // StopWhenIdle may end the loop.
        stopping = true;
        acceptor.close();
        // Walks a copy, so a connection may leave the set meanwhile, and the copy's pointer keeps
        // it alive through its Shutdown.
        for (const auto& connection : std::set(connections)) {
            connection->Shutdown();
        }
        StopWhenIdle();
    }

    // Called by Stop, for the case that no control is live, and after each control's end. io.stop
    // drops the handlers still waiting, so an idle HTTP connection does not hold up the exit.
    void StopWhenIdle() {
        if (stopping && liveControls == 0) {
            io.stop();
        }
    }

    const WebBridgeOptions& options;
    UpgradePolicy policy;
    // One thread runs this loop, which is why the connections and their fields need no lock. It is
    // declared before the acceptor, the signals and the connections that use it, so it is
    // destroyed after them.
    net::io_context io{1};
    tcp::acceptor acceptor;
    net::signal_set signals;
    // Keeps a connection alive while its control's thread is ending, even when no socket operation
    // is pending any more.
    std::set<std::shared_ptr<ControlConnection>> connections;
    size_t liveControls = 0;  // controls whose thread has not ended yet
    bool stopping = false;

  private:
    void Accept() {
        acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (error) {
                return;  // closed by Stop
            }
            // Answers and events are small frames written one after another: without this
            // the second waits for the page's delayed acknowledgement (about 40 ms).
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            // No one else holds the session: the handler of its pending read or write keeps it
            // alive, and it is destroyed when a handler starts nothing new.
            std::make_shared<HttpSession>(*this, std::move(socket))->Read();
            Accept();
        });
    }
};

void HttpSession::Read() {
    parser.emplace();
    parser->header_limit(kLargestHttpHeader);
    // The served requests carry no body, so one that announces content is an error in OnRead.
    parser->body_limit(0);
    stream.expires_after(kHttpIdle);
    http::async_read(
        stream, buffer, *parser,
        [self = shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
}

void HttpSession::OnRead(beast::error_code error) {
    if (error) {
        // A closed or idle keep-alive connection is an ordinary end and is not logged. Returning
        // without a new read releases the session and with it the socket.
        if (error != http::error::end_of_stream && error != beast::error::timeout) {
            Log("refused a malformed HTTP request from " + peer + ": " + error.message());
        }
        return;
    }
    http::request<http::empty_body> request = parser->release();
    // Stands before the branch, so that plain file requests are held to the same Host rule as
    // upgrades.
    if (!IsLoopbackHost(View(request[http::field::host]), bridge.policy.port)) {
        Refuse(http::status::forbidden, "Host \"" +
                                            std::string(request[http::field::host].substr(0, 80)) +
                                            "\" is not this bridge's loopback address");
        return;
    }
    if (websocket::is_upgrade(request)) {
        Upgrade(std::move(request));
        return;
    }
    Serve(request);
}

// Refuses in two ways. Up to the policy check the answer is an HTTP status. Later reasons travel
// with the connection and are sent after the handshake, because a page's script cannot read the
// status or body of a failed WebSocket handshake.
void HttpSession::Upgrade(http::request<http::empty_body> request) {
    const std::string target(request.target());
    if (target.substr(0, target.find('?')) != "/control") {
        Refuse(http::status::not_found, "no WebSocket at " + target.substr(0, 80));
        return;
    }
    // A named variable because UpgradeRequest holds only a view of it.
    const std::string protocols = Joined(request, http::field::sec_websocket_protocol);
    const UpgradeVerdict verdict =
        CheckUpgrade(bridge.policy, UpgradeRequest{View(request[http::field::host]),
                                                   View(request[http::field::origin]), protocols});
    if (verdict.status != 101) {
        Refuse(static_cast<http::status>(verdict.status), verdict.reason);
        return;
    }
    std::string refusal;
    // For an unknown choice the refusal is filled in and kLocal is a mere placeholder, since a
    // refused connection starts no control.
    const AudioChoice audio = ReadAudioChoice(target, &refusal).value_or(AudioChoice::kLocal);
    // Counts controls whose thread has not ended, so a page that has just left still takes a place
    // until its control is destroyed.
    if (refusal.empty() && bridge.liveControls >= bridge.options.maxControls) {
        refusal = "too many controls: " + std::to_string(bridge.liveControls) +
                  " are open and the bridge allows " + std::to_string(bridge.options.maxControls) +
                  " (--max-controls)";
    }
    if (refusal.empty() && bridge.stopping) {
        refusal = "the bridge is stopping";
    }
    // The WebSocket layer keeps its own timeouts; the deadline set by Read would otherwise cut the
    // connection after 30 seconds.
    stream.expires_never();
    auto connection = std::make_shared<ControlConnection>(bridge, std::move(stream), peer, audio);
    // Inserted before the handshake starts, so that Stop finds the connection during the handshake
    // too.
    bridge.connections.insert(connection);
    connection->Accept(std::move(request), std::move(refusal));
}

void HttpSession::Refuse(http::status status, const std::string& reason) {
    Log("refused " + peer + " (" + std::to_string(static_cast<int>(status)) + "): " + reason);
    http::response<http::string_body> response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = reason + "\n";
    // Makes Send shut down the sending side after this answer instead of reading another request.
    response.keep_alive(false);
    response.prepare_payload();
    Send(std::move(response));
}

void HttpSession::Serve(const http::request<http::empty_body>& request) {
    const std::string target(request.target());
    const PageFile* file = FindPageFile(target.substr(0, target.find('?')));
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        Refuse(http::status::method_not_allowed, "only GET and HEAD are served");
        return;
    }
    if (file == nullptr) {
        http::response<http::string_body> response{http::status::not_found, request.version()};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "not found\n";
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        Send(std::move(response));
        return;
    }
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, std::string(file->contentType));
    // The files change with the program, so a cached copy could pair an old script with a newer
    // bridge.
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    if (request.method() == http::verb::get) {
        response.body() = std::string(file->data);
    }
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    if (request.method() == http::verb::head) {
        response.body().clear();
    }
    Send(std::move(response));
}

template <class Response>
void HttpSession::Send(Response response) {
    // The write refers to the response until it completes, so the handler shares its ownership. A
    // local object would be gone when Send returns.
    auto owned = std::make_shared<Response>(std::move(response));
    const bool keepAlive = owned->keep_alive();
    http::async_write(
        stream, *owned,
        [self = shared_from_this(), owned, keepAlive](beast::error_code error, size_t) {
            // The next request is read only after this answer has gone out, which keeps the
            // answers in the order of the requests.
            if (!error && keepAlive) {
                self->Read();
            } else {
                beast::error_code ignored;
                self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            }
        });
}

void ControlConnection::Accept(http::request<http::empty_body> request, std::string why) {
    refusal = std::move(why);
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        // A browser fails the connection if the answer names a subprotocol it did not offer;
        // CheckUpgrade has already required this one. The token's subprotocol is not echoed.
        response.set(http::field::sec_websocket_protocol, "tarvo.v1");
        response.set(http::field::server, "tarvo web");
    }));
    ws.read_message_max(kLargestFrameRead);
    ws.async_accept(
        request, [self = shared_from_this()](beast::error_code error) { self->OnAccepted(error); });
}

void ControlConnection::OnAccepted(beast::error_code error) {
    if (error) {
        Log("the WebSocket handshake with " + peer + " failed: " + error.message());
        Closed();
        return;
    }
    open = true;
    // The handshake was completed just to deliver the reason. The message has to be queued before
    // CloseSoon, after which Queue drops everything, and the read is still needed to take in the
    // page's side of the close and to reach Closed.
    if (!refusal.empty()) {
        Log("refused a control to " + peer + ": " + refusal);
        HostJson answer;
        answer["error"] = refusal;
        Queue(MessageText(answer));
        // A close frame has room for 123 bytes of reason, hence the cut at 120; the message before
        // it carries the full text.
        CloseSoon(websocket::close_code::try_again_later, refusal.substr(0, 120));
        ReadSome();
        return;
    }
    StartControl();
    ReadSome();
}

void ControlConnection::StartControl() {
    // The connection owns the control and the audio link, so a strong pointer in their callbacks
    // would be a cycle that keeps all of them alive. Each callback posts first and locks the
    // pointer on the network thread; if the connection is gone, the data is dropped.
    std::weak_ptr<ControlConnection> self = weak_from_this();
    net::any_io_executor executor = ws.get_executor();
    ControlThread::Devices devices{bridge.options.audioOut, bridge.options.audioIn};
    if (audio == AudioChoice::kBrowser) {
        pageAudio = std::make_shared<CPageAudioLink>();
        pageAudio->SetSink([self, executor](std::string frame) {
            net::post(executor, [self, frame = std::move(frame)]() mutable {
                if (auto connection = self.lock()) {
                    connection->Queue(std::move(frame), true);
                }
            });
        });
        // Playback and capture share one link, since both directions use the same WebSocket.
        devices = {SoundDeviceChoice::Page(pageAudio), SoundDeviceChoice::Page(pageAudio)};
    }
    control = std::make_unique<ControlThread>(
        bridge.options.debug, std::move(devices),
        [self, executor](std::string text) {
            net::post(executor, [self, text = std::move(text)]() mutable {
                if (auto connection = self.lock()) {
                    connection->Queue(std::move(text));
                }
            });
        },
        [self, executor](bool quit) {
            // Posted because OnControlEnded joins the control's thread, which that thread could
            // not do itself.
            net::post(executor, [self, quit] {
                if (auto connection = self.lock()) {
                    connection->OnControlEnded(quit);
                }
            });
        },
        [probe = bridge.options.probe](const std::string& text) {
            return ProbeAnswer(probe, text);
        });
    // Paired with the decrement in OnControlEnded; StopWhenIdle relies on the two balancing.
    ++bridge.liveControls;
    Log("control opened for " + peer + (pageAudio ? ", audio in the page" : "") + " (" +
        std::to_string(bridge.liveControls) + " open)");
    control->Start();
}

// Takes at most 65536 bytes at a time, so a large message arrives in several pieces. OnRead starts
// the next read, so one is outstanding at a time.
void ControlConnection::ReadSome() {
    ws.async_read_some(
        buffer, 64 << 10,
        [self = shared_from_this()](beast::error_code error, size_t) { self->OnRead(error); });
}

void ControlConnection::OnRead(beast::error_code error) {
    if (error) {
        Closed();
        return;
    }
    // Grown before the test, so the piece that crosses the limit is no longer stored. The rest of
    // the message is still read and counted, which brings the stream to the start of the next one.
    messageSize += buffer.size();
    if (messageSize <= kLargestMessage) {
        message += beast::buffers_to_string(buffer.data());
    }
    buffer.consume(buffer.size());
    if (ws.is_message_done()) {
        // An oversized binary message goes to OnMessage as well, which answers it with the size
        // error.
        if (!ws.got_text() && pageAudio != nullptr && messageSize <= kLargestMessage) {
            ReceiveAudio();
        } else {
            OnMessage(ws.got_text());
        }
        // Also needed after a delivery, which has moved the text out and left the string in an
        // unspecified state.
        message.clear();
        messageSize = 0;
    }
    ReadSome();
}

void ControlConnection::OnMessage(bool text) {
    HostJson answer;
    // Size comes first, because message holds just a part of an oversized text and must not reach
    // the control.
    if (messageSize > kLargestMessage) {
        Log("refused a message of " + std::to_string(messageSize) + " bytes from " + peer);
        answer["error"] = "a message over " + std::to_string(kLargestMessage) + " bytes is refused";
    } else if (!text) {
        Log("refused a binary message from " + peer);
        answer["error"] =
            "binary messages carry audio for the browser devices only; "
            "requests are text";
    } else if (control != nullptr && !closing) {
        control->Deliver(std::move(message));
        return;
    } else {
        return;  // a refused connection: its one answer was the refusal
    }
    Queue(MessageText(answer));
}

// A microphone frame of an audio=browser page goes to its capture device.
void ControlConnection::ReceiveAudio() {
    if (pageAudio->Receive(reinterpret_cast<const BYTE*>(message.data()), message.size())) {
        return;
    }
    // Logged once: a page that sends a wrong layout sends it fifty times a second.
    if (refusedAudioFrames++ == 0) {
        Log("refused a binary message from " + peer + " that is no microphone frame");
    }
    HostJson answer;
    answer["error"] =
        "a binary message is a microphone frame: type 3, 1 channel, 16 bits, 8000 Hz (see "
        "tarvo_audio.js)";
    Queue(MessageText(answer));
}

// The link outlives the connection in the control's devices until the control ends; it
// sends nowhere from here on.
void ControlConnection::DetachPageAudio() {
    if (pageAudio != nullptr) {
        pageAudio->SetSink({});
    }
}

// Drops the text silently before the handshake, after a failed read and once a close has begun.
// Callbacks of the control may still arrive at those times.
void ControlConnection::Queue(std::string text, bool binary) {
    if (!open || closing) {
        return;
    }
    if (outbox.size() >= kLongestOutbox) {
        Log("closing " + peer + ": " + std::to_string(outbox.size()) +
            " messages wait for a page that does not read them");
        closing = true;  // the write under way fails with the socket and empties the outbox
        Shutdown();
        return;
    }
    outbox.push_back({std::move(text), binary});
    WriteNext();
}

// Keeps one write under way, as the WebSocket stream allows no second one. It is called after each
// addition and by the handler of each finished write, so the outbox drains in order. A waiting
// close goes out when the outbox is empty.
void ControlConnection::WriteNext() {
    if (writing) {
        return;
    }
    if (outbox.empty()) {
        if (pendingClose) {
            ws.async_close(*pendingClose, [self = shared_from_this()](beast::error_code) {});
            pendingClose.reset();
        }
        return;
    }
    writing = true;
    // The setting stays on the stream from message to message, so it is made anew before each
    // write.
    ws.text(!outbox.front().binary);
    ws.async_write(net::buffer(outbox.front().data),
                   [self = shared_from_this()](beast::error_code error, size_t) {
                       self->writing = false;
                       self->outbox.pop_front();
                       // No other cleanup happens here: the pending read fails with the socket as
                       // well and leads to Closed.
                       if (error) {
                           self->outbox.clear();
                           return;
                       }
                       self->WriteNext();
                   });
}

// Closes after the messages already queued went out; nothing more is queued meanwhile.
void ControlConnection::CloseSoon(websocket::close_code code, std::string reason) {
    if (closing || !open) {
        return;
    }
    closing = true;
    // Has to be set before WriteNext, which sends the close at once if nothing is waiting.
    pendingClose = websocket::close_reason(code, reason);
    WriteNext();
}

void ControlConnection::OnControlEnded(bool quit) {
    if (control != nullptr) {
        // The thread calls its ended callback as its last act, so this wait is short. The thread
        // has to be finished before the object is destroyed.
        control->Join();
        control.reset();
        DetachPageAudio();
        --bridge.liveControls;
        Log("control closed for " + peer + " (" + std::to_string(bridge.liveControls) + " open)");
    }
    // A quit request, or a control that could not be created (its error went to the page).
    CloseSoon(quit ? websocket::close_code::normal : websocket::close_code::internal_error,
              quit ? "quit" : "the control ended");
    // Leaving the set does not destroy the connection yet: the pending read, write or close holds
    // it until it completes. When Closed erases it again later, nothing happens.
    if (!open || closing) {
        bridge.connections.erase(shared_from_this());
    }
    // Comes after the decrement, so that the last control to end lets a stopping bridge leave its
    // loop.
    bridge.StopWhenIdle();
}

// With a control running, the connection stays in the set, so that the weak pointer in the ended
// callback can still be locked; OnControlEnded then removes it. Without one, nothing is left to
// wait for.
void ControlConnection::Closed() {
    open = false;
    DetachPageAudio();
    if (control != nullptr) {
        control->Stop();  // OnControlEnded follows from the control's thread
    } else {
        bridge.connections.erase(shared_from_this());
    }
}

// Closes the socket without a WebSocket close, so the page sees the connection break. The pending
// read then fails and runs Closed, which asks the control to stop once more.
void ControlConnection::Shutdown() {
    if (control != nullptr) {
        control->Stop();
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
}

}  // namespace

int RunWebBridge(const WebBridgeOptions& options,
                 const std::function<void(const std::string& url)>& ready) {
    Bridge bridge(options);
    std::string error;
    if (!bridge.Listen(&error)) {
        Log(error);
        return 1;
    }
    // Called after Listen, when the real port is known, and before the loop runs. A page that
    // connects at once waits in the listen queue until Run accepts it.
    ready(bridge.Url());
    bridge.Run();
    return 0;
}
