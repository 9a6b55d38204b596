#pragma once
// The options by which `tarvo list` and `tarvo play` name an HQM server, a login and the
// recordings of one camera on one date and time range, and their checked, wire-ready form.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

#include "platform/win_types.h"

struct RecordingRequestOptions {
    std::string server = "127.0.0.1:5000";
    std::string user = "admin";
    std::string password;  // from --password or TARVO_PASSWORD; never printed
    int camera = 1;
    std::string date;  // YYYYMMDD or YYYY-MM-DD (UTC); empty: today unless required
    std::string from = "000000";
    std::string to = "235959";
};

// --server, --user, --password (or TARVO_PASSWORD), --camera, --date, --from, --to.
void AddRecordingRequestOptions(CLI::App* command, RecordingRequestOptions& options,
                                bool dateRequired);

struct RecordingRequest {
    std::string host;
    uint16_t port = 0;
    std::string date;  // YYYYMMDD
    std::string from;  // HHMMSS
    std::string to;    // HHMMSS
};

// FALSE with a one-line `error` naming the option when a value is not what it should be:
// ADDR:PORT with a port of 1 to 65535, a real date, times of the day (HHMMSS, HH:MM:SS, HHMM
// or HH:MM; all UTC, as the server keeps them) with --from not after --to, and a password
// given.
bool ReadRecordingRequest(const RecordingRequestOptions& options, RecordingRequest* request,
                          std::string* error);

// "101500" as "10:15:00".
std::string ShowClock(const std::string& time);

// The access constant that HQMPlay's Reserve must equal, read as the control reads it
// (TARVO_HQM_ACCESS, default 7000).
LONG HQMAccessSetting();
