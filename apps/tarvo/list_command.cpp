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
    std::string server = "127.0.0.1:5000";
    std::string user = "admin";
    std::string password;
    int camera = 1;
    std::string date;
    std::string from = "000000";
    std::string to = "235959";
    int timeout = 10;
};

void Fail(const std::string& message) {
    std::fprintf(stderr, "tarvo list: %s\n", message.c_str());
}

// "ADDR:PORT" with a port of 1 to 65535.
bool SplitServer(const std::string& text, std::string* host, uint16_t* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    const std::string portText = text.substr(colon + 1);
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(portText);
    if (value == 0 || value > 65535) {
        return false;
    }
    *host = text.substr(0, colon);
    *port = static_cast<uint16_t>(value);
    return true;
}

// The text without `separator`, when it is then `digits` decimal digits.
bool Digits(const std::string& text, char separator, size_t digits, std::string* out) {
    std::string kept;
    for (char c : text) {
        if (c != separator) {
            kept += c;
        }
    }
    if (kept.size() != digits || kept.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *out = kept;
    return true;
}

int Number(const std::string& text, size_t offset, size_t length) {
    return std::stoi(text.substr(offset, length));
}

bool ReadDate(const std::string& text, std::string* date) {
    if (!Digits(text, '-', 8, date)) {
        return false;
    }
    const std::chrono::year_month_day day{std::chrono::year(Number(*date, 0, 4)),
                                          std::chrono::month(Number(*date, 4, 2)),
                                          std::chrono::day(Number(*date, 6, 2))};
    return day.ok();
}

bool ReadTime(const std::string& text, std::string* time) {
    return Digits(text, ':', 6, time) && Number(*time, 0, 2) < 24 && Number(*time, 2, 2) < 60 &&
           Number(*time, 4, 2) < 60;
}

// The access constant that HQMPlay's Reserve must equal, as the control reads it.
LONG AccessSetting() {
    const char* text = std::getenv("TARVO_HQM_ACCESS");
    if (text == nullptr || *text == '\0') {
        return 7000;
    }
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return *end == '\0' && value >= INT32_MIN && value <= INT32_MAX ? static_cast<LONG>(value)
                                                                    : 7000;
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

std::string ShowClock(const std::string& time) {
    return time.substr(0, 2) + ":" + time.substr(2, 2) + ":" + time.substr(4, 2);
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

int RunList(const ListOptions& options, bool passwordGiven) {
    std::string host;
    uint16_t port = 0;
    std::string date, from, to;
    if (!SplitServer(options.server, &host, &port)) {
        Fail("--server wants ADDR:PORT with a port of 1 to 65535, got \"" + options.server + "\"");
        return 2;
    }
    if (!ReadDate(options.date, &date)) {
        Fail("--date wants a date as YYYYMMDD, got \"" + options.date + "\"");
        return 2;
    }
    if (!ReadTime(options.from, &from) || !ReadTime(options.to, &to)) {
        Fail("--from and --to want times as HHMMSS, got \"" + options.from + "\" and \"" +
             options.to + "\"");
        return 2;
    }
    if (from > to) {
        Fail("--from " + ShowClock(from) + " lies after --to " + ShowClock(to));
        return 2;
    }
    if (!passwordGiven) {
        Fail("no password: give --password or set TARVO_PASSWORD");
        return 2;
    }
    // Listing never plays: the audio that the server streams for the request goes nowhere.
    ::setenv("TARVO_AUDIO_OUT", "null", 1);

    auto* events = new ListEvents;
    HostedControl hosted;
    if (!hosted.Create(events)) {
        Fail("cannot create the control " + std::string(kTarvoProgId));
        return 1;
    }
    _DHQMAudio& control = *hosted.control;
    control.SetSVRVer(kServerVersionSetting);
    if (control.HQMPlay(date.c_str(), from.c_str(), to.c_str(), static_cast<SHORT>(options.camera),
                        0, AccessSetting()) != 0) {
        Fail("the control refused the play request: check TARVO_HQM_ACCESS");
        return 1;
    }
    control.HQMConnect(host.c_str(), options.user.c_str(), options.password.c_str(), port);

    const std::string heading = "Recordings of camera " + std::to_string(options.camera) + " on " +
                                ShowDate(date) + " from " + ShowClock(from) + " to " +
                                ShowClock(to) + " at " + options.server;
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
            Fail(TooManyUsersText(options.server, userCount));
            return 1;
        case Answer::kFailureReported:
            Fail(FailureText(probe, host, options.server));
            return 1;
        case Answer::kNoReply:
            break;
    }
    Fail("no answer from " + options.server + " within " + std::to_string(options.timeout) + " s");
    return 1;
}

void AddListCommand(CLI::App& app, int& exitStatus) {
    static ListOptions options;  // bound to the options, so it lives as long as the process
    CLI::App* command = app.add_subcommand(
        "list", "List the recordings of a camera on a date and time range of an HQM server.");
    command->add_option("--server", options.server, "the server's HQM address, ADDR:PORT")
        ->capture_default_str();
    command->add_option("--user", options.user, "the user name to log in with")
        ->capture_default_str();
    CLI::Option* password =
        command->add_option("--password", options.password, "the password to log in with")
            ->envname("TARVO_PASSWORD");
    command->add_option("--camera", options.camera, "the camera number")
        ->check(CLI::Range(0, 32767))
        ->capture_default_str();
    command->add_option("--date", options.date, "the date, YYYYMMDD")->required();
    command->add_option("--from", options.from, "the start of the time range, HHMMSS")
        ->capture_default_str();
    command->add_option("--to", options.to, "the end of the time range, HHMMSS")
        ->capture_default_str();
    command->add_option("--timeout", options.timeout, "seconds to wait for the server's answer")
        ->check(CLI::Range(1, 600))
        ->capture_default_str();
    command->footer(kExamples);
    command->callback([&exitStatus, password] {
        const bool passwordGiven =
            password->count() > 0 || std::getenv("TARVO_PASSWORD") != nullptr;
        exitStatus = RunList(options, passwordGiven);
    });
}

const CommandRegistration registration{"list", AddListCommand};

}  // namespace
