/*
 * Turns the recording options of a command line into a checked request for one camera's audio
 * within a single UTC day. The options are first bound to a command, and once parsing has filled
 * them, ReadRecordingRequest normalises them: the server is split into host and port, the date
 * becomes YYYYMMDD and both times HHMMSS. The first bad value ends the reading with one message
 * that quotes it or says what is wanted. The fixed-width digit strings let later code compare,
 * slice and join them without parsing again.
 */
#include "recording_request.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace {

// "ADDR:PORT" with a port of 1 to 65535.
bool SplitServer(const std::string& text, std::string* host, uint16_t* port) {
    // The last colon splits the text, so a host may hold colons itself: "::1:5000" gives "::1" and
    // 5000.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    const std::string portText = text.substr(colon + 1);
    // At most five digits reach std::stoul, so it can neither throw nor overflow; 99999 still gets
    // through here and falls to the range check below.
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
    // The output is written only on success, which lets ReadTime try four digits and then six on
    // the same string.
    if (kept.size() != digits || kept.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *out = kept;
    return true;
}

// Callers pass text that Digits has accepted, since std::stoi throws when it finds no number.
int Number(const std::string& text, size_t offset, size_t length) {
    return std::stoi(text.substr(offset, length));
}

bool ReadDate(const std::string& text, std::string* date) {
    if (!Digits(text, '-', 8, date)) {
        return false;
    }
    // The calendar check knows month lengths and leap years: 20240229 passes, 20230229 does not.
    const std::chrono::year_month_day day{std::chrono::year(Number(*date, 0, 4)),
                                          std::chrono::month(Number(*date, 4, 2)),
                                          std::chrono::day(Number(*date, 6, 2))};
    return day.ok();
}

// HHMMSS, HH:MM:SS, HHMM or HH:MM (the start of that minute).
bool ReadTime(const std::string& text, std::string* time) {
    // "10:15" is kept as 1015 and becomes 101500.
    if (Digits(text, ':', 4, time)) {
        *time += "00";
    } else if (!Digits(text, ':', 6, time)) {
        return false;
    }
    return Number(*time, 0, 2) < 24 && Number(*time, 2, 2) < 60 && Number(*time, 4, 2) < 60;
}

std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &parts);
    return text;
}

}  // namespace

// The options are bound by reference, so they must outlive the parsing of the command line.
void AddRecordingRequestOptions(CLI::App* command, RecordingRequestOptions& options,
                                bool dateRequired) {
    command->add_option("--server", options.server, "the server's HQM address, ADDR:PORT")
        ->capture_default_str();
    command->add_option("--user", options.user, "the user name to log in with")
        ->capture_default_str();
    command->add_option("--password", options.password, "the password to log in with")
        ->envname("TARVO_PASSWORD");
    // The upper bound is the largest SHORT, the type the play command casts the camera number to.
    command->add_option("--camera", options.camera, "the camera number")
        ->check(CLI::Range(0, 32767))
        ->capture_default_str();
    CLI::Option* date = command->add_option(
        "--date", options.date,
        dateRequired ? "the date (UTC), YYYYMMDD or YYYY-MM-DD"
                     : "the date (UTC), YYYYMMDD or YYYY-MM-DD (default: today)");
    if (dateRequired) {
        date->required();
    }
    command
        ->add_option("--from", options.from,
                     "the start of the time range (UTC), HHMMSS, HH:MM:SS or HH:MM")
        ->capture_default_str();
    command
        ->add_option("--to", options.to,
                     "the end of the time range (UTC), HHMMSS, HH:MM:SS or HH:MM")
        ->capture_default_str();
}

// On false, the request may be partly filled and only the error is meant for use.
bool ReadRecordingRequest(const RecordingRequestOptions& options, RecordingRequest* request,
                          std::string* error) {
    if (!SplitServer(options.server, &request->host, &request->port)) {
        *error =
            "--server wants ADDR:PORT with a port of 1 to 65535, got \"" + options.server + "\"";
        return false;
    }
    const std::string date = options.date.empty() ? Today() : options.date;
    if (!ReadDate(date, &request->date)) {
        *error = "--date wants a date (UTC) as YYYYMMDD or YYYY-MM-DD, got \"" + date + "\"";
        return false;
    }
    if (!ReadTime(options.from, &request->from)) {
        *error = "--from wants a time of the day (UTC) as HHMMSS, HH:MM:SS or HH:MM, got \"" +
                 options.from + "\"";
        return false;
    }
    if (!ReadTime(options.to, &request->to)) {
        *error = "--to wants a time of the day (UTC) as HHMMSS, HH:MM:SS or HH:MM, got \"" +
                 options.to + "\"";
        return false;
    }
    // Both times are six digits, so string order is time order; equal times pass.
    if (request->from > request->to) {
        *error =
            "--from " + ShowClock(request->from) + " lies after --to " + ShowClock(request->to);
        return false;
    }
    if (options.password.empty()) {
        *error = "no password: give --password or set TARVO_PASSWORD";
        return false;
    }
    return true;
}

std::string ShowClock(const std::string& time) {
    return time.substr(0, 2) + ":" + time.substr(2, 2) + ":" + time.substr(4, 2);
}

// Text that is not wholly a number gives 7000, and so does one beyond 32 bits, as strtoll clamps
// an overflow to a limit outside that range.
LONG HQMAccessSetting() {
    const char* text = std::getenv("TARVO_HQM_ACCESS");
    if (text == nullptr || *text == '\0') {
        return 7000;
    }
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return *end == '\0' && value >= INT32_MIN && value <= INT32_MAX ? static_cast<LONG>(value)
                                                                    : 7000;
}
