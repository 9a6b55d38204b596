#pragma once
// The demo server's command line: where it listens, whom it lets in and what it serves.
// Parsed once on the main thread before anything starts; read-only afterwards.

#include <cstdint>
#include <string>

#include "apps/tarvo-server/talkback_session.h"

struct ServerOptions {
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 5000;
    std::string user = "admin";
    std::string password;    // from --password or TARVO_PASSWORD; never printed or logged
    int codec = 1;           // compression type code announced in the greeting
    int version = 7000;      // server version announced in the greeting
    int users = 8;           // command connections served at once; more are refused
    std::string recordings;  // folder of WAV files; empty: generated recordings
    double pace = 1.0;       // audio seconds streamed per second; 0: as fast as sent
    bool verbose = false;    // -v: a log line for every talk-back chunk too

    // The talk-back port, when --talkback is given.
    TalkbackOptions talkback;
};

// Parses the command line into `options`. Returns -1 when the server should run, otherwise
// the exit status to end with (0 after --help, 2 after a message on stderr).
int ParseServerOptions(int argc, char** argv, ServerOptions* options);
