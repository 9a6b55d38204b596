// The web bridge against tarvo host, both run as programs: the round trip of a `get`, the
// time from posting a notification to its event reaching the client, and the bridge's
// memory with 8 idle controls.
//   build/bench/web_bridge_bench

// GCC 12 with the sanitizers takes Beast's response parser's empty optional for an
// uninitialised one (a false positive inside Boost's header, reported where it is inlined).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "latency_report.h"

// Starts the tarvo program as a child process and measures it from outside, over pipes for the
// host and over a WebSocket for the bridge. Both paths send the same request strings, so their
// figures can be compared. Bridge takes the port and token from the child's first output line, and
// Client needs both to connect. The latency benchmarks keep one process for the whole run and pass
// their delays to ReportLatency in milliseconds; the memory benchmark starts its bridge inside the
// iteration.
extern char** environ;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// build/bench/web_bridge_bench -> build/apps/tarvo/tarvo
std::string TarvoProgram() {
    // Built from the running binary's own path, so the benchmark works from any current directory.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
            "apps/tarvo/tarvo")
        .string();
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// A program with its standard input and output on pipes.
class Program {
  public:
    // Takes the arguments by value because argv needs writable pointers into strings that live
    // until the spawn. The first argument is used as a path, without a PATH search.
    explicit Program(std::vector<std::string> args) {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The child must not keep the parent's ends: holding the write end of its own input, it
        // would never see end of file there.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends too, so that reading the output reports end of file
        // once the child has gone.
        close(in[0]);
        close(out[1]);
        input = fdopen(in[1], "w");
        output = fdopen(out[0], "r");
    }
    // Closing the input first gives the child end of file, and SIGTERM then ends it if it is still
    // running. The wait reaps it before the next benchmark starts, and the output stays open until
    // then so that late writes do not hit a closed pipe.
    ~Program() {
        fclose(input);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        fclose(output);
    }
    void Send(const std::string& line) {
        std::fputs((line + "\n").c_str(), input);
        // A stream on a pipe is fully buffered; without the flush the request would stay here
        // while ReadLine waits for its answer.
        std::fflush(input);
    }
    // Blocks until a whole line arrives and keeps its newline; returns an empty string at end of
    // file.
    std::string ReadLine() {
        char buffer[65536];
        return std::fgets(buffer, sizeof buffer, output) != nullptr ? buffer : "";
    }
    // Resident memory in KiB (VmRSS).
    long ResidentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                // The number starts after the six characters of the label; stol skips the blanks
                // and stops at the unit, so "VmRSS:  5120 kB" gives 5120.
                return std::stol(line.substr(6));
            }
        }
        return 0;
    }

  private:
    pid_t pid = -1;
    FILE* input = nullptr;
    FILE* output = nullptr;
};

// tarvo web on a port of its own, and its address.
struct Bridge {
    // Port 0 lets the system pick a free port, so the real one is known only from the printed
    // line, which the constructor waits for.
    Bridge() : program({TarvoProgram(), "web", "--listen", "127.0.0.1:0"}) {
        const std::string url = program.ReadLine();  // http://127.0.0.1:PORT/#token=T
        // The text before the port is 17 characters long, and stoi stops at the slash after it.
        port = static_cast<unsigned short>(std::stoi(url.substr(17)));
        token = url.substr(url.find("#token=") + 7);
        // ReadLine leaves the line ending on, and it must not get into the request header made
        // from the token.
        token.erase(token.find_last_not_of("\r\n") + 1);
    }
    Program program;
    unsigned short port = 0;
    std::string token;
};

class Client {
  public:
    // Connects and completes the handshake before returning; a failure throws. The token travels
    // as the second subprotocol offered.
    explicit Client(const Bridge& bridge) : ws(io) {
        beast::get_lowest_layer(ws).connect(
            {boost::asio::ip::make_address("127.0.0.1"), bridge.port});
        const std::string origin = "http://127.0.0.1:" + std::to_string(bridge.port);
        const std::string protocols = "tarvo.v1, tarvo-token." + bridge.token;
        ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& request) {
            request.set(beast::http::field::origin, origin);
            request.set(beast::http::field::sec_websocket_protocol, protocols);
        }));
        ws.handshake("127.0.0.1:" + std::to_string(bridge.port), "/control");
        ws.text(true);
    }
    void Send(const std::string& text) { ws.write(boost::asio::buffer(text)); }
    std::string Read() {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }

  private:
    // Declared before the stream, which uses it and so must be destroyed first.
    boost::asio::io_context io;
    websocket::stream<beast::tcp_stream> ws;
};

constexpr const char* kGet = R"({"id":1,"get":"IPAddress"})";
constexpr const char* kPost = R"({"id":2,"post":121})";  // fires HQMEvent 10

// Sends a post and reads its answer and the event it fires: the time to the event.
template <class Send, class Read>
double EventDelay(Send send, Read read) {
    // The clock starts before the send, so the delay covers the request's way in as well. Messages
    // without an event are skipped; an answer that comes after its event is skipped by the next
    // call.
    const auto start = Clock::now();
    send(kPost);
    while (read().find("\"event\"") == std::string::npos) {
    }
    return Milliseconds(Clock::now() - start);
}

void GetThroughHost(benchmark::State& state) {
    // Nothing waits for the host to be ready, so the first delay can include its start-up; one
    // sample in 5000 can move the maximum but hardly the median.
    Program host({TarvoProgram(), "host"});
    std::vector<double> delays;
    for (auto _ : state) {
        const auto start = Clock::now();
        host.Send(kGet);
        host.ReadLine();
        delays.push_back(Milliseconds(Clock::now() - start));
    }
    ReportLatency(state, delays);
}

void GetThroughBridge(benchmark::State& state) {
    Bridge bridge;
    Client client(bridge);
    std::vector<double> delays;
    for (auto _ : state) {
        const auto start = Clock::now();
        client.Send(kGet);
        client.Read();
        delays.push_back(Milliseconds(Clock::now() - start));
    }
    ReportLatency(state, delays);
}

void PostToEventThroughHost(benchmark::State& state) {
    Program host({TarvoProgram(), "host"});
    std::vector<double> delays;
    for (auto _ : state) {
        delays.push_back(EventDelay([&](const char* line) { host.Send(line); },
                                    [&] { return host.ReadLine(); }));
    }
    ReportLatency(state, delays);
}

void PostToEventThroughBridge(benchmark::State& state) {
    Bridge bridge;
    Client client(bridge);
    std::vector<double> delays;
    for (auto _ : state) {
        delays.push_back(EventDelay([&](const char* text) { client.Send(text); },
                                    [&] { return client.Read(); }));
    }
    ReportLatency(state, delays);
}

void BridgeMemoryWithIdleControls(benchmark::State& state) {
    for (auto _ : state) {
        Bridge bridge;
        {
            Client warm(bridge);  // what the first control loads stays
            warm.Send(kGet);
            warm.Read();
        }
        // Gives the bridge 200 ms to finish with the closed connection before the baseline is
        // read.
        usleep(200000);
        const long before = bridge.program.ResidentKiB();
        // Held by pointer because a Client contains an io_context, which cannot be moved.
        std::vector<std::unique_ptr<Client>> clients;
        for (int64_t i = 0; i < state.range(0); ++i) {
            clients.push_back(std::make_unique<Client>(bridge));
            clients.back()->Send(kGet);
            clients.back()->Read();
        }
        usleep(200000);
        // The cost of one control is the difference divided by their number: 20000 and 28000 KiB
        // with 8 controls would give 1000 KiB each.
        state.counters["rss_idle_kib"] = static_cast<double>(before);
        state.counters["rss_with_controls_kib"] = static_cast<double>(bridge.program.ResidentKiB());
    }
}

BENCHMARK(GetThroughHost)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(GetThroughBridge)->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(PostToEventThroughHost)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(PostToEventThroughBridge)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BridgeMemoryWithIdleControls)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
