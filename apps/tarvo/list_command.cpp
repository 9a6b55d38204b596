// tarvo list: the recordings of one camera on one date and time range, asked for as a host
// of the control asks: the play request is made before the link is up, so the command
// thread sends it right after the login, and its reply is the recording list.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_registry.h"
#include "hosted_control.h"
#include "platform/window/window.h"
#include "recording_request.h"
#include "server_probe.h"
#include "tarvo/tarvo.h"

namespace {

using Clock = std::chrono::steady_clock;

// Any server version setting above 6100 lets the control's HQM link run.
constexpr LONG kServerVersionSetting = 7000;
// After a failure report, a list may still come: the data connection reports its own
// failures the same way. A second report, or this long without a list, mean it will not.
constexpr auto kFailureGrace = std::chrono::seconds(2);
// Each step of the probe that explains a failure gives up after this many seconds.
constexpr int kProbeSeconds = 3;

constexpr const char* kExamples = R"(
The password comes from --password or, better (it stays out of the process list), from the
TARVO_PASSWORD environment variable. It is never printed.

Exit status: 0 when the server answered (a list, or no recordings), 1 when the list could
not be had (cannot connect, too many users, an old server, a wrong user name or password,
no answer in time), 2 for a wrong option.

Examples:
  TARVO_PASSWORD=1234 tarvo list --date 20240229
      every recording of camera 1 on 29 February 2024 at 127.0.0.1:5000, user admin
  TARVO_PASSWORD=1234 tarvo list --server 10.0.0.5:5000 --user operator --camera 3 \
      --date 2024-02-29 --from 10:00:00 --to 120000
      camera 3 between 10:00 and 12:00 (times as HHMMSS or HH:MM:SS)
)";

struct ListOptions {
    RecordingRequestOptions request;
    int timeout = 10;
};

void Fail(const std::string& message) {
    std::fprintf(stderr, "tarvo list: %s\n", message.c_str());
}

// "20240229101500" as "2024-02-29 10:15:00" (and 17 digits with ".mmm"); other texts as the
// server wrote them, an empty one as "-".
std::string ShowTime(const std::string& text) {
    if (text.empty()) {
        return "-";
    }
    if ((text.size() != 14 && text.size() != 17) ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return text;
    }
    std::string shown = text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) +
                        " " + text.substr(8, 2) + ":" + text.substr(10, 2) + ":" +
                        text.substr(12, 2);
    return text.size() == 17 ? shown + "." + text.substr(14) : shown;
}

std::string ShowDate(const std::string& date) {
    return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2);
}

// The HQMEvents the control fired, in order: EventID and Reserve1.
class ListEvents : public CHQMAudioEventSink {
  public:
    void HQMEvent(LONG EventID, LONG Reserve1, LONG, const char*) override {
        events.push_back({EventID, Reserve1});
    }
    struct Event {
        LONG id;
        LONG reserve1;
    };
    std::vector<Event> events;

  private:
    ~ListEvents() override = default;
};

enum class Answer { kList, kNoRecordings, kTooManyUsers, kFailureReported, kNoReply };

// Pumps the control's window until it reports the server's answer or a failure, or until
// `deadline`. `seen` counts the events already looked at.
Answer WaitForAnswer(const ListEvents& sink, Clock::time_point deadline, size_t* seen,
                     LONG* userCount) {
    while (Clock::now() < deadline) {
        PumpMessages(50);
        while (*seen < sink.events.size()) {
            const ListEvents::Event& event = sink.events[(*seen)++];
            switch (event.id) {
                case 11:
                    return Answer::kList;
                case 10:
                    return Answer::kNoRecordings;
                case 9:
                    *userCount = event.reserve1;
                    return Answer::kTooManyUsers;
                case 2:
                    return Answer::kFailureReported;
                default:
                    break;
            }
        }
    }
    return Answer::kNoReply;
}

std::string TooManyUsersText(const std::string& server, LONG userCount) {
    return "the server at " + server + " refused the login: too many users (" +
           std::to_string(userCount) + " connected)";
}

// Why the link failed, from what the server shows to a probe of our own.
std::string FailureText(const ProbeReport& probe, const std::string& host,
                        const std::string& server) {
    switch (probe.result) {
        case ProbeResult::kNameNotFound:
            return "cannot find the server \"" + host + "\"";
        case ProbeResult::kCannotConnect:
            return "cannot connect to " + server + ": " + probe.detail;
        case ProbeResult::kNoGreeting:
            return server + " does not answer as an HQM recording server (no greeting)";
        case ProbeResult::kTooManyUsers:
            return TooManyUsersText(server, probe.count);
        case ProbeResult::kOldServer:
            return "the server at " + server + " is too old: it speaks version " +
                   std::to_string(probe.count) + ", this client needs 6101 or newer";
        case ProbeResult::kGreetingAccepted:
            break;
    }
    return "the server at " + server +
           " closed the link after the login: wrong user name or password";
}

void PrintList(_DHQMAudio& control, const std::string& heading) {
    const LONG count = control.GetHQMAudioCount();
    std::printf("%s: %ld recording%s\n\n", heading.c_str(), static_cast<long>(count),
                count == 1 ? "" : "s");
    std::vector<std::string> starts;
    std::vector<std::string> ends;
    size_t startWidth = 5;
    for (LONG i = 0; i < count; ++i) {
        starts.push_back(ShowTime(control.GetHQMAudioStartTime(i)));
        ends.push_back(ShowTime(control.GetHQMAudioEndTime(i)));
        startWidth = std::max(startWidth, starts.back().size());
    }
    const int width = static_cast<int>(startWidth);
    std::printf("%5s  %-*s  %s\n", "#", width, "start", "end");
    for (LONG i = 0; i < count; ++i) {
        std::printf("%5ld  %-*s  %s\n", static_cast<long>(i), width, starts[i].c_str(),
                    ends[i].c_str());
    }
}

int RunList(const ListOptions& options) {
    RecordingRequest request;
    std::string error;
    if (!ReadRecordingRequest(options.request, &request, &error)) {
        Fail(error);
        return 2;
    }
    const std::string& host = request.host;
    const uint16_t port = request.port;
    const std::string &date = request.date, &from = request.from, &to = request.to;
    auto* events = new ListEvents;
    HostedControl hosted;
    if (!hosted.Create(events)) {
        Fail("cannot create the control " + std::string(kTarvoProgId));
        return 1;
    }
    // Listing never plays: the audio that the server streams for the request goes nowhere.
    hosted.SetOutputDevice(SoundDeviceChoice::Null());
    _DHQMAudio& control = *hosted.control;
    control.SetSVRVer(kServerVersionSetting);
    if (control.HQMPlay(date.c_str(), from.c_str(), to.c_str(),
                        static_cast<SHORT>(options.request.camera), 0, HQMAccessSetting()) != 0) {
        Fail("the control refused the play request: check TARVO_HQM_ACCESS");
        return 1;
    }
    control.HQMConnect(host.c_str(), options.request.user.c_str(), options.request.password.c_str(),
                       port);

    const std::string heading = "Recordings of camera " + std::to_string(options.request.camera) +
                                " on " + ShowDate(date) + " from " + ShowClock(from) + " to " +
                                ShowClock(to) + " at " + options.request.server;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.timeout);
    size_t seen = 0;
    LONG userCount = 0;
    Answer answer = WaitForAnswer(*events, deadline, &seen, &userCount);
    ProbeReport probe;
    if (answer == Answer::kFailureReported) {
        // The greeting checks fail before the data connection starts; past them, the
        // report may be the data connection's, and the list may still come.
        probe = ProbeHQMServer(host, port, kProbeSeconds);
        if (probe.result == ProbeResult::kGreetingAccepted) {
            answer = WaitForAnswer(*events, std::min(deadline, Clock::now() + kFailureGrace), &seen,
                                   &userCount);
            answer = answer == Answer::kNoReply ? Answer::kFailureReported : answer;
        }
    }
    switch (answer) {
        case Answer::kList:
            PrintList(control, heading);
            return 0;
        case Answer::kNoRecordings:
            std::printf("%s: no recordings\n", heading.c_str());
            return 0;
        case Answer::kTooManyUsers:
            Fail(TooManyUsersText(options.request.server, userCount));
            return 1;
        case Answer::kFailureReported:
            Fail(FailureText(probe, host, options.request.server));
            return 1;
        case Answer::kNoReply:
            break;
    }
    Fail("no answer from " + options.request.server + " within " + std::to_string(options.timeout) +
         " s");
    return 1;
}

void AddListCommand(CLI::App& app, int& exitStatus) {
    static ListOptions options;  // bound to the options, so it lives as long as the process
    CLI::App* command = app.add_subcommand(
        "list", "List the recordings of a camera on a date and time range of an HQM server.");
    AddRecordingRequestOptions(command, options.request, /*dateRequired=*/true);
    command->add_option("--timeout", options.timeout, "seconds to wait for the server's answer")
        ->check(CLI::Range(1, 600))
        ->capture_default_str();
    command->footer(kExamples);
    command->callback([&exitStatus] { exitStatus = RunList(options); });
}

const CommandRegistration registration{"list", AddListCommand};

}  // namespace
