// tarvo list: the recordings of one camera on one date and time range, asked for as a host
// of the control asks: the play request is made before the link is up, so the command
// thread sends it right after the login, and its reply is the recording list.

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_registry.h"
#include "hosted_control.h"
#include "hqm/hqm_messages.h"
#include "interrupt_watch.h"
#include "platform/window/window.h"
#include "recording_request.h"
#include "server_probe.h"
#include "tarvo/tarvo.h"
#include "time_text.h"
#include "tool_output.h"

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
TARVO_PASSWORD environment variable. It is never printed. Dates and times are UTC.

Output: the table on standard output; with --json one JSON object a line instead, one per
recording, the times as the control gives them:
  {"index":0,"start":"20240229101500","end":"20240229101600"}
One reply of the server holds at most 13 recordings; when it is full, standard error says
so ("13 shown; the server's reply is full: narrow --from/--to, or give --all"), and --all
asks again from the last recording shown until the range is listed.

Exit status: 0 when the server answered (a list, or no recordings), 1 when the list could
not be had (cannot connect, too many users, an old server, a wrong user name or password,
no answer in time), 2 for a wrong option, 130 after Ctrl-C.

Examples:
  TARVO_PASSWORD=1234 tarvo list --date 20240229
      every recording of camera 1 on 29 February 2024 at 127.0.0.1:5000, user admin
  TARVO_PASSWORD=1234 tarvo list --server 10.0.0.5:5000 --user operator --camera 3 \
      --date 2024-02-29 --from 10:00:00 --to 120000
      camera 3 between 10:00 and 12:00 (times as HHMMSS, HH:MM:SS or HH:MM)
  TARVO_PASSWORD=1234 tarvo list --date 20240229 --all --json
      every recording of the day, however many, one JSON object each
)";

struct ListOptions {
    RecordingRequestOptions request;
    OutputOptions output;
    int timeout = 10;
    bool json = false;
    bool all = false;
};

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

enum class Answer { kList, kNoRecordings, kTooManyUsers, kFailureReported, kNoReply, kInterrupted };

// Pumps the control's window until it reports the server's answer or a failure, or until
// `deadline`. `seen` counts the events already looked at.
Answer WaitForAnswer(const ListEvents& sink, Clock::time_point deadline, size_t* seen,
                     LONG* userCount) {
    while (Clock::now() < deadline) {
        AwaitEventsUntil(deadline);
        if (InterruptSignal() != 0) {
            return Answer::kInterrupted;
        }
        while (*seen < sink.events.size()) {
            const ListEvents::Event& event = sink.events[(*seen)++];
            switch (event.id) {
                case kHQMEventRecordingList:
                    return Answer::kList;
                case kHQMEventNoRecordings:
                    return Answer::kNoRecordings;
                case kHQMEventTooManyUsers:
                    *userCount = event.reserve1;
                    return Answer::kTooManyUsers;
                case kHQMEventLinkFailed:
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

struct Recording {
    std::string start;  // the control's texts, YYYYMMDDHHMMSS
    std::string end;
};

// One play request's answer: the recordings of [from, request.to], or why there are none.
struct Page {
    Answer answer = Answer::kNoReply;
    std::vector<Recording> recordings;
    ProbeReport probe;
    LONG userCount = 0;
};

Page ListPage(const ListOptions& options, const RecordingRequest& request, const std::string& from,
              ToolOutput& output) {
    Page page;
    auto* events = new ListEvents;
    HostedControl hosted;
    if (!hosted.Create(events)) {
        output.Error("cannot create the control " + std::string(kTarvoProgId));
        return page;
    }
    _DHQMAudio& control = *hosted.control;
    // Listing never plays: the audio that the server streams for the request goes nowhere.
    hosted.object->SetOutputDevice(SoundDeviceChoice::Null());
    control.SetSVRVer(kServerVersionSetting);
    if (control.HQMPlay(request.date.c_str(), from.c_str(), request.to.c_str(),
                        static_cast<SHORT>(options.request.camera), 0, HQMAccessSetting()) != 0) {
        output.Error("the control refused the play request: check TARVO_HQM_ACCESS");
        return page;
    }
    control.HQMConnect(request.host.c_str(), options.request.user.c_str(),
                       options.request.password.c_str(), request.port);

    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.timeout);
    size_t seen = 0;
    page.answer = WaitForAnswer(*events, deadline, &seen, &page.userCount);
    if (page.answer == Answer::kFailureReported) {
        // The greeting checks fail before the data connection starts; past them, the
        // report may be the data connection's, and the list may still come.
        page.probe = ProbeHQMServer(request.host, request.port, kProbeSeconds);
        if (page.probe.result == ProbeResult::kGreetingAccepted) {
            page.answer = WaitForAnswer(*events, std::min(deadline, Clock::now() + kFailureGrace),
                                        &seen, &page.userCount);
            page.answer = page.answer == Answer::kNoReply ? Answer::kFailureReported : page.answer;
        }
    }
    if (page.answer == Answer::kList) {
        for (LONG i = 0; i < control.GetHQMAudioCount(); ++i) {
            page.recordings.push_back(
                {control.GetHQMAudioStartTime(i), control.GetHQMAudioEndTime(i)});
        }
    }
    return page;
}

// The start of the next page after a full reply: one second after the last recording's
// start, as HHMMSS; empty when that leaves the day or the range.
std::string NextPageStart(const Page& page, const RecordingRequest& request) {
    const std::string& last = page.recordings.back().start;
    if (last.size() < 14 || last.substr(0, 8) != request.date) {
        return "";
    }
    const int64_t next = DayMilliseconds(last.substr(0, 14)) / 1000 + 1;
    if (next >= 24 * 3600) {
        return "";
    }
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d%02d", static_cast<int>(next / 3600),
                  static_cast<int>(next / 60 % 60), static_cast<int>(next % 60));
    return text <= request.to ? text : "";
}

void PrintList(const std::vector<Recording>& recordings, const std::string& heading,
               ToolOutput& output) {
    const size_t count = recordings.size();
    output.Data(heading + ": " + std::to_string(count) + " recording" + (count == 1 ? "" : "s"));
    output.Data("");
    size_t startWidth = 5;
    for (const Recording& recording : recordings) {
        startWidth = std::max(startWidth, ShowTime(recording.start).size());
    }
    const int width = static_cast<int>(startWidth);
    char line[256];
    std::snprintf(line, sizeof line, "%5s  %-*s  %s", "#", width, "start", "end");
    output.Data(line);
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "%5zu  %-*s  %s", i, width,
                      ShowTime(recordings[i].start).c_str(), ShowTime(recordings[i].end).c_str());
        output.Data(line);
    }
}

int RunList(const ListOptions& options) {
    ToolOutput output("tarvo list", options.output);
    RecordingRequest request;
    std::string error;
    if (!ReadRecordingRequest(options.request, &request, &error)) {
        output.Error(error);
        return 2;
    }
    const std::string& server = options.request.server;
    WatchInterrupts();

    std::vector<Recording> recordings;
    bool full = false;
    std::string from = request.from;
    Page page;
    for (;;) {
        page = ListPage(options, request, from, output);
        if (page.answer != Answer::kList) {
            break;
        }
        for (const Recording& recording : page.recordings) {
            // A page starts within a second after the last one's last start: that
            // recording may come again.
            if (recordings.empty() || recording.start > recordings.back().start) {
                recordings.push_back(recording);
            }
        }
        full = page.recordings.size() >= kHQMPlayReplyMaxEntries;
        if (!full || !options.all) {
            break;
        }
        from = NextPageStart(page, request);
        if (from.empty()) {
            full = false;
            break;
        }
    }
    // A later page that lists nothing still ends a listing of the earlier pages.
    if (!recordings.empty() && page.answer == Answer::kNoRecordings) {
        page.answer = Answer::kList;
    }

    const std::string heading = "Recordings of camera " + std::to_string(options.request.camera) +
                                " on " + ShowDate(request.date) + " from " +
                                ShowClock(request.from) + " to " + ShowClock(request.to) +
                                " UTC at " + server;
    switch (page.answer) {
        case Answer::kList:
            if (options.json) {
                for (size_t i = 0; i < recordings.size(); ++i) {
                    output.Data(nlohmann::json{
                        {"index", i}, {"start", recordings[i].start}, {"end", recordings[i].end}}
                                    .dump());
                }
            } else {
                PrintList(recordings, heading, output);
            }
            if (full) {
                output.Status(std::to_string(recordings.size()) +
                              " shown; the server's reply is full: narrow --from/--to, or "
                              "give --all");
            }
            return output.Closed() ? 128 + SIGPIPE : 0;
        case Answer::kNoRecordings:
            if (!options.json) {
                output.Data(heading + ": no recordings");
            }
            return 0;
        case Answer::kTooManyUsers:
            output.Error(TooManyUsersText(server, page.userCount));
            return 1;
        case Answer::kFailureReported:
            output.Error(FailureText(page.probe, request.host, server));
            return 1;
        case Answer::kInterrupted:
            return InterruptStatus();
        case Answer::kNoReply:
            break;
    }
    output.Error("no answer from " + server + " within " + std::to_string(options.timeout) + " s");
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
    command->add_flag("--json", options.json,
                      "one JSON object a line for each recording, instead of the table");
    command->add_flag("--all", options.all,
                      "list the whole range: ask again from the last recording while the "
                      "server's reply is full");
    AddOutputOptions(command, options.output);
    command->footer(kExamples);
    command->callback([&exitStatus] { exitStatus = RunList(options); });
}

const CommandRegistration registration{"list", AddListCommand};

}  // namespace
