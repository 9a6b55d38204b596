// tarvo-server: the demo recording server. The main thread parses the options, loads the
// recordings, listens and accepts; every connection is served on a thread of its own
// (connection_router.cpp picks the session by the opening byte). SIGINT and SIGTERM end the
// server: it stops accepting, interrupts every connection and waits for their threads.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/tarvo-server/connection_router.h"
#include "apps/tarvo-server/connection_tracker.h"
#include "apps/tarvo-server/server_log.h"
#include "apps/tarvo-server/talkback_session.h"
#include "apps/tarvo-server/tcp_listener.h"
#include "common/compression_type.h"

namespace {

int stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &byte, 1);
}

bool InstallStopSignals() {
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

bool LoadRecordings(ServerContext& context, std::vector<std::string>* notes) {
    if (context.options.recordings.empty()) {
        return true;
    }
    std::string error;
    if (!context.catalog.LoadFolder(context.options.recordings, notes, &error)) {
        std::fprintf(stderr, "tarvo-server: %s\n", error.c_str());
        return false;
    }
    return true;
}

void LogSettings(const ServerContext& context, const std::vector<std::string>& notes) {
    const ServerOptions& options = context.options;
    LogLine(0, "greeting: version " + std::to_string(options.version) + ", audio type " +
                   std::to_string(options.codec) + " (" + FindCompressionType(options.codec)->name +
                   "), at most " + std::to_string(options.users) + " users; login as user " +
                   Quoted(options.user) + " with the password given");
    if (context.catalog.IsGenerated()) {
        LogLine(0, "recordings: generated, " + std::to_string(kGeneratedLength.count()) +
                       " s at the start of every hour of any date");
    } else {
        LogLine(0, "recordings: " + std::to_string(context.catalog.FileCount()) + " WAV files in " +
                       options.recordings);
    }
    for (const std::string& note : notes) {
        LogLine(0, "recordings: " + note);
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto context = std::make_unique<ServerContext>();
    const int status = ParseServerOptions(argc, argv, &context->options);
    if (status >= 0) {
        return status;
    }
    std::vector<std::string> notes;
    if (!LoadRecordings(*context, &notes) || !InstallStopSignals()) {
        return 1;
    }
    TcpListener listener;
    std::string error;
    if (!listener.Open(context->options.listenAddress, context->options.listenPort, &error)) {
        std::fprintf(stderr, "tarvo-server: %s\n", error.c_str());
        return 1;
    }
    TalkbackServer talkback;
    if (context->options.talkback.enabled &&
        !talkback.Open(context->options.talkback, context->options.codec, &error)) {
        std::fprintf(stderr, "tarvo-server: talk-back: %s\n", error.c_str());
        return 1;
    }
    // The first line names the port, so that a program that asked for port 0 can read it;
    // the talk-back port, if any, follows on a line of its own.
    LogLine(0, "HQM listening on " + listener.BoundName());
    if (context->options.talkback.enabled) {
        LogLine(0, "talk-back listening on " + talkback.BoundName());
    }
    LogSettings(*context, notes);

    ConnectionTracker tracker;
    if (context->options.talkback.enabled) {
        talkback.Start(stopPipe[0], tracker);
    }
    int nextId = 1;
    for (;;) {
        std::string peer;
        const int socket = listener.Accept(stopPipe[0], &peer);
        if (socket < 0) {
            break;
        }
        auto connection = std::make_shared<ServerConnection>(socket, nextId++, peer);
        tracker.Add(connection);
        std::thread([&context, &tracker, connection] {
            ServeConnection(*context, *connection);
            LogLine(connection->id, "ended");
            tracker.Remove(connection);
        }).detach();
    }
    LogLine(0, "stopping");
    talkback.Join();
    tracker.InterruptAllAndWait();
    return 0;
}
