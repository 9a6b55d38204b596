/*
 * Runs the recording server as a child process and learns its addresses by polling the log file
 * that receives its output. Start launches the child, then rereads the whole log every 20 ms until
 * the first two lines give both addresses, the child ends, time runs out or the demo is
 * interrupted. Later lookups read the same file through LogLines, so Start must come first: it
 * sets the path they open.
 */
#include "demo_server.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

constexpr const char* kHqmLine = "HQM listening on ";
constexpr const char* kTalkbackLine = "talk-back listening on ";
constexpr int kStopGraceMilliseconds = 5000;

// "ADDR:PORT" after `prefix` at the start of `line`.
bool ReadAddress(const std::string& line, const std::string& prefix, std::string* host, int* port) {
    if (line.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::string address = line.substr(prefix.size());
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size() ||
        address.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        return false;
    }
    *host = address.substr(0, colon);
    *port = std::stoi(address.substr(colon + 1));
    // Port 0 is refused: it asks the system to pick a port and can't be connected to.
    return *port > 0 && *port < 65536;
}

std::filesystem::path OwnFolder() {
    char path[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return {};
    }
    path[length] = '\0';
    return std::filesystem::path(path).parent_path();
}

}  // namespace

bool DemoServer::Start(const DemoServerSettings& settings, int seconds, std::string* error) {
    logPath = settings.logPath;
    const std::vector<std::string> argv = {settings.program,
                                           "--listen",
                                           "127.0.0.1:0",
                                           "--talkback",
                                           "127.0.0.1:0",
                                           "--talkback-wav",
                                           settings.talkbackWav,
                                           "--recordings",
                                           settings.recordings,
                                           "--user",
                                           settings.user,
                                           "--codec",
                                           std::to_string(settings.codec)};
    if (!process.Start(argv, {"TARVO_PASSWORD=" + settings.password}, logPath, error)) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const std::vector<std::string> lines = LogLines();
        // The positions are fixed: the HQM address must be the first line and the talk-back
        // address the second. Until both are complete, each round parses again from the start.
        const bool haveHqm = !lines.empty() && ReadAddress(lines[0], kHqmLine, &hqmHost, &hqmPort);
        const bool haveTalkback =
            lines.size() > 1 && ReadAddress(lines[1], kTalkbackLine, &talkbackHost, &talkbackPort);
        if (haveHqm && haveTalkback) {
            return true;
        }
        if (!process.Running()) {
            *error = "tarvo-server ended at once (exit status " +
                     std::to_string(process.ExitStatus()) + ")" +
                     (lines.empty() ? "" : ": " + lines.back());
            return false;
        }
        // A server that is still running is stopped before the failure is returned, so that the
        // caller has no half-started child to deal with.
        if (DemoInterrupted() || std::chrono::steady_clock::now() >= deadline) {
            process.Stop(kStopGraceMilliseconds);
            *error = DemoInterrupted() ? "interrupted"
                                       : "tarvo-server named no HQM and talk-back addresses "
                                         "within " +
                                             std::to_string(seconds) + " s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int DemoServer::Stop() {
    return process.Stop(kStopGraceMilliseconds);
}

std::vector<std::string> DemoServer::LogLines() const {
    std::vector<std::string> lines;
    std::ifstream log(logPath);
    std::string line;
    // A last line without its newline may still be being written.
    while (std::getline(log, line)) {
        // getline reaches end of file only when no newline closed the line, so a log of "abc\nde"
        // gives just "abc". The rest is picked up whole by a later call.
        if (!log.eof()) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string DemoServer::LastLineWith(const std::string& text) const {
    const std::vector<std::string> lines = LogLines();
    // Searching from the end finds the newest match. TalkbackStep relies on this to tell a new
    // summary from the one it saw before talking.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->find(text) != std::string::npos) {
            return *line;
        }
    }
    return "";
}

std::string FindDemoServerProgram() {
    const std::filesystem::path own = OwnFolder();
    if (!own.empty()) {
        // The installed layout is tried first, then the build tree: a program in /b/apps/tarvo
        // looks for /b/apps/tarvo-server/tarvo-server. PATH comes last, so a server that belongs
        // to this tarvo wins over another one.
        for (const std::filesystem::path& candidate :
             {own / "tarvo-server", own.parent_path() / "tarvo-server" / "tarvo-server"}) {
            const std::string found = FindProgram(candidate.string());
            if (!found.empty()) {
                return found;
            }
        }
    }
    return FindProgram("tarvo-server");
}
