// How long a host waits on the command connection of one tarvo-server on loopback:
//
// - BM_PlayReplyEvent: HQMPlay on a connected control until its HQMEvent 11 (recordings
//   listed) reaches the host's sink; the control is this process's, pumped by this thread.
// - BM_LoginRoundTrip: the opening exchange as the control makes it, over plain sockets
//   (two sends per message, Nagle on, as the control's own sockets are): connect, greeting,
//   login, then the data connection's login and its reply.
// - BM_PlayReplyRoundTrip: a play request and its whole reply over a plain socket, the
//   request sent as the control sends it (/0: length word and body in two sends, Nagle on)
//   or in one send (/1); what /1 gains over /0 is what the client side still loses.
//
//   build/bench/hqm_reply_latency_bench --benchmark_min_time=2
//   TARVO_SERVER=/other/build/apps/tarvo-server/tarvo-server build/bench/hqm_reply_latency_bench
//
// Counters: mean_ms, p50_ms, p99_ms and max_ms over the iterations.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/tarvo_ctrl.h"
#include "hqm/hqm_framing.h"
#include "hqm/hqm_messages.h"
#include "platform/net/winsock.h"
#include "platform/window/window.h"
#include "tarvo/hqm_audio_events.h"

namespace {

using Clock = std::chrono::steady_clock;

// The spawned server gets this through its environment and every login here sends it, so both
// sides must keep using the one constant.
constexpr const char* kPassword = "bench-pw";

// TARVO_SERVER, or the tarvo-server of the same build (build/apps/tarvo-server/).
std::string ServerPath() {
    const char* path = std::getenv("TARVO_SERVER");
    // An empty variable counts as unset, so TARVO_SERVER= still falls back to the path built
    // below.
    if (path != nullptr && *path != '\0') {
        return path;
    }
    char self[4096] = {};
    // readlink adds no terminator, so its return value sets the string's length; a failed call
    // gives an empty folder instead of a negative size.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder(self, length > 0 ? static_cast<size_t>(length) : 0);
    // Cuts the program's own name, then climbs out of its folder: /x/build/bench/prog becomes
    // /x/build/bench/../apps/tarvo-server/tarvo-server.
    folder = folder.substr(0, folder.rfind('/'));
    return folder + "/../apps/tarvo-server/tarvo-server";
}

// The server on a port of its choosing, its log in a file; stopped when destroyed.
class ServerProcess {
  public:
    ServerProcess() {
        // The process id keeps concurrent runs apart, but every ServerProcess of this run uses the
        // same path, so only one may live at a time.
        logPath = "/tmp/hqm_reply_latency_bench_" + std::to_string(getpid()) + ".log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_TRUNC drops whatever an earlier server wrote to this path, so the polling below can't
        // pick up an old port.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::string program = ServerPath();
        // Port 0 lets the system choose a free port, which is then known only from the server's
        // log line. The arguments are named strings because argv needs writable pointers that stay
        // valid until posix_spawn returns.
        std::string listen = "--listen", address = "127.0.0.1:0", users = "--users", many = "64";
        char* argv[] = {program.data(), listen.data(), address.data(),
                        users.data(),   many.data(),   nullptr};
        std::string password = std::string("TARVO_PASSWORD=") + kPassword;
        // This replaces the environment instead of adding to it: the server sees TARVO_PASSWORD
        // and nothing else of the benchmark's own variables.
        char* envp[] = {password.data(), nullptr};
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        const std::regex listening("HQM listening on 127\\.0\\.0\\.1:([0-9]+)");
        // Up to 500 looks, 10 ms apart, so about 5 s. The file is reopened and read from its start
        // each time, since the server is still writing it. If the line never shows up, port stays
        // 0 and the constructor returns normally, which is why callers test port first.
        for (int i = 0; i < 500 && port == 0; ++i) {
            std::ifstream log(logPath);
            std::stringstream text;
            text << log.rdbuf();
            std::smatch match;
            const std::string content = text.str();
            if (std::regex_search(content, match, listening)) {
                port = std::stoi(match[1]);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ~ServerProcess() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::remove(logPath.c_str());
    }

    int port = 0;

  private:
    pid_t pid = -1;
    std::string logPath;
};

// Takes its own copy of the samples because it sorts them.
void ReportLatencies(benchmark::State& state, std::vector<double> milliseconds) {
    // A benchmark that failed before its first sample ends up here; the mean would otherwise
    // divide by zero and back() would read an empty vector.
    if (milliseconds.empty()) {
        return;
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    double sum = 0;
    for (double value : milliseconds) {
        sum += value;
    }
    // Picks the sample at index share * n, without interpolation. With 200 samples p50 is index
    // 100 and p99 is index 198, the second largest. The min keeps the index inside the vector.
    auto at = [&](double share) {
        return milliseconds[std::min(milliseconds.size() - 1,
                                     static_cast<size_t>(share * milliseconds.size()))];
    };
    state.counters["mean_ms"] = sum / milliseconds.size();
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = milliseconds.back();
}

class ListedSink : public CHQMAudioEventSink {
  public:
    void HQMEvent(LONG EventID, LONG, LONG, const char*) override {
        // Latches: once event 11 has been seen, later events leave it true until the benchmark
        // clears it.
        listed = listed || EventID == 11;
    }
    bool listed = false;
};

void BM_PlayReplyEvent(benchmark::State& state) {
    // Set before the control is created, and overriding an inherited value, so that the run asks
    // for the null sound device.
    setenv("TARVO_AUDIO_OUT", "null", 1);
    ServerProcess server;
    if (server.port == 0) {
        state.SkipWithError("tarvo-server did not start");
        return;
    }
    auto* control = new CTarvoCtrl;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    control->FindConnectionPoint(IID__DHQMAudioEvents, &point);
    auto* sink = new ListedSink;
    point->Advise(sink, &cookie);
    control->SetSVRVer(7000);
    control->HQMConnect("127.0.0.1", "admin", kPassword, server.port);
    std::vector<double> latencies;
    for (auto _ : state) {
        // Must be cleared before HQMPlay: clearing it afterwards could wipe out an event raised
        // during the call, and the wait would then run to its deadline.
        sink->listed = false;
        const Clock::time_point start = Clock::now();
        control->HQMPlay("20240229", "100000", "100059", 1, 0, control->hqmAccess);
        const Clock::time_point deadline = start + std::chrono::seconds(5);
        // This thread owns the pump, so it alternates between dispatching messages and a short
        // sleep instead of blocking. The sleep bounds how finely the event's arrival is seen: the
        // measured time can include one sleep of 20 microseconds or somewhat more.
        while (!sink->listed && Clock::now() < deadline) {
            PumpWaitingMessages();
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        const double elapsed =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!sink->listed) {
            state.SkipWithError("no HQMEvent 11 within 5 s");
            // SkipWithError doesn't leave a running loop by itself, hence the break. Teardown and
            // the report of the samples gathered so far still follow.
            break;
        }
        latencies.push_back(elapsed);
        // The library expects seconds, while the samples are in milliseconds: 3.5 ms is passed as
        // 0.0035.
        state.SetIterationTime(elapsed / 1000);
    }
    // Teardown order matters: disconnect, dispatch what is already queued while the window and the
    // sink still exist, destroy the window, and detach the sink before the references are
    // released.
    control->HQMDisconnect();
    PumpWaitingMessages();
    DestroyWindow(control->GetSafeHwnd());
    point->Unadvise(cookie);
    point->Release();
    sink->Release();
    control->Release();
    ReportLatencies(state, latencies);
}

// A socket of the platform layer, as the control's own.
struct PlainSocket {
    explicit PlainSocket(int port) {
        socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = inet_addr("127.0.0.1");
        // Combines both failures, no socket and no connection, in one flag; the constructor
        // doesn't report them otherwise, so users check it before sending.
        connected =
            socket != INVALID_SOCKET &&
            ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    // The object owns its socket and a copy would close it a second time, so the lambdas below
    // capture it by reference.
    ~PlainSocket() { closesocket(socket); }
    int Send(const BYTE* data, int length) const {
        return ::send(socket, reinterpret_cast<const char*>(data), length, 0);
    }
    int Receive(BYTE* buffer, int length) const {
        // A single recv, which may return fewer bytes than asked for, and 0 once the peer has
        // closed.
        return ::recv(socket, reinterpret_cast<char*>(buffer), length, 0);
    }
    SOCKET socket = INVALID_SOCKET;
    bool connected = false;
};

// The control's opening exchange; false when a step failed.
bool LogIn(int port) {
    // Stays open until LogIn returns, so the data login happens while the command connection is
    // alive. Both sockets close on return, before the caller reads the clock, so closing them is
    // part of the measured time.
    PlainSocket command(port);
    auto send = [&command](const BYTE* data, int length) { return command.Send(data, length); };
    auto receive = [&command](BYTE* data, int length) { return command.Receive(data, length); };
    BYTE greetingBody[kHQMGreetingSize];
    DWORD length = 0;
    HQMGreeting greeting{};
    BYTE login[kHQMLoginRequestSize];
    HQMWriteLoginRequest(login, "admin", kPassword);
    // The order of the operands is the protocol order: opening byte, greeting, then login. The
    // first failure short-circuits the rest, and the greeting is parsed only over the length
    // actually received.
    if (!command.connected || !HQMSendOpeningByte(send, kHQMCommandOpening) ||
        !HQMReceiveFramed(receive, greetingBody, kHQMGreetingLimits, &length) ||
        !HQMParseGreeting(std::span<const BYTE>(greetingBody, length), &greeting) ||
        !HQMSendFramed(send, login)) {
        return false;
    }
    PlainSocket data(port);
    auto dataSend = [&data](const BYTE* bytes, int count) { return data.Send(bytes, count); };
    auto dataReceive = [&data](BYTE* bytes, int count) { return data.Receive(bytes, count); };
    BYTE dataLogin[kHQMDataLoginRequestSize];
    // Built from the greeting that came over the command connection, so this can't be prepared
    // before that exchange has succeeded.
    HQMWriteDataLoginRequest(dataLogin, greeting);
    BYTE reply[kHQMDataLoginReplySize];
    return data.connected && HQMSendOpeningByte(dataSend, kHQMDataOpening) &&
           HQMSendFramed(dataSend, dataLogin) &&
           HQMReceiveFramed(dataReceive, reply, kHQMDataLoginReplyLimits, &length);
}

void BM_LoginRoundTrip(benchmark::State& state) {
    ServerProcess server;
    if (server.port == 0) {
        state.SkipWithError("tarvo-server did not start");
        return;
    }
    WSADATA winsock{};
    WSAStartup(MAKEWORD(2, 2), &winsock);
    std::vector<double> latencies;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (!LogIn(server.port)) {
            state.SkipWithError("the login failed");
            break;
        }
        const double elapsed =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        latencies.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000);
    }
    WSACleanup();
    ReportLatencies(state, latencies);
}

void BM_PlayReplyRoundTrip(benchmark::State& state) {
    // Argument 1 selects the single send, 0 the framed one.
    const bool oneSend = state.range(0) == 1;
    ServerProcess server;
    if (server.port == 0) {
        state.SkipWithError("tarvo-server did not start");
        return;
    }
    WSADATA winsock{};
    WSAStartup(MAKEWORD(2, 2), &winsock);
    {
        // The inner block closes this socket before WSACleanup runs. One logged-in connection
        // serves all iterations, so connecting and logging in stay out of the timings.
        PlainSocket command(server.port);
        auto send = [&command](const BYTE* data, int length) { return command.Send(data, length); };
        auto receive = [&command](BYTE* data, int length) { return command.Receive(data, length); };
        BYTE greetingBody[kHQMGreetingSize];
        DWORD length = 0;
        HQMGreeting greeting{};
        BYTE login[kHQMLoginRequestSize];
        HQMWriteLoginRequest(login, "admin", kPassword);
        if (!command.connected || !HQMSendOpeningByte(send, kHQMCommandOpening) ||
            !HQMReceiveFramed(receive, greetingBody, kHQMGreetingLimits, &length) ||
            !HQMParseGreeting(std::span<const BYTE>(greetingBody, length), &greeting) ||
            !HQMSendFramed(send, login)) {
            // After this the loop below runs no iterations, so no play request is sent and the
            // report gets an empty vector.
            state.SkipWithError("the login failed");
        }
        BYTE request[kHQMPlayRequestSize];
        HQMWritePlayRequest(request, "20240229", "100000", "100059", 0, 1, greeting);
        // Builds the length word by hand, low byte first: a body of 100 bytes would start 100, 0,
        // 0, 0. Only the low byte is filled, so this form holds for requests of up to 255 bytes.
        std::vector<BYTE> message = {static_cast<BYTE>(sizeof request), 0, 0, 0};
        message.insert(message.end(), request, request + sizeof request);
        std::vector<BYTE> reply(kHQMPlayReplyMaxSize);
        std::vector<double> latencies;
        for (auto _ : state) {
            const Clock::time_point start = Clock::now();
            // Both ways are reduced to one flag; in the single send, a partial send counts as a
            // failure.
            const bool sent =
                oneSend ? command.Send(message.data(), static_cast<int>(message.size())) ==
                              static_cast<int>(message.size())
                        : HQMSendFramed(send, request) != FALSE;
            // The whole reply is read before the clock stops, which also leaves none of it in the
            // stream to be taken for the next iteration's reply.
            if (!sent || !HQMReceiveFramed(receive, reply, kHQMPlayReplyLimits, &length)) {
                state.SkipWithError("the play request failed");
                break;
            }
            const double elapsed =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            latencies.push_back(elapsed);
            state.SetIterationTime(elapsed / 1000);
        }
        ReportLatencies(state, latencies);
    }
    WSACleanup();
}

}  // namespace

// Manual time makes the library use the values given to SetIterationTime, so the work around each
// measured span isn't counted. The fixed count gives the percentiles the same number of samples in
// each complete run.
BENCHMARK(BM_PlayReplyRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);
BENCHMARK(BM_PlayReplyEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_LoginRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

BENCHMARK_MAIN();
