#pragma once
// The demo's own recording server: tarvo-server started as a child on loopback, on ports
// the system picks, serving a folder of WAV recordings and writing what it hears on its
// talk-back port to a WAV file. Its log goes to a file, which the demo reads for the
// addresses the server prints first and for what it says about talk-back.
//
// Threads: the demo's main thread alone.

#include <string>
#include <vector>

#include "demo_process.h"

struct DemoServerSettings {
    std::string program;      // tarvo-server, a full path
    std::string recordings;   // folder of WAV files
    std::string talkbackWav;  // where the server writes what it heard
    std::string logPath;      // the server's standard output and error
    std::string user;
    std::string password;  // handed over in the environment, never on the command line
    int codec = 1;
};

class DemoServer {
  public:
    // Starts the server and waits (up to `seconds`) for the two lines that name its HQM
    // and talk-back addresses. false with a reason in *error.
    bool Start(const DemoServerSettings& settings, int seconds, std::string* error);
    // Ends the server (SIGTERM, as Ctrl-C would) and waits for it; its exit status.
    int Stop();
    bool Running() { return process.Running(); }

    std::string hqmHost;
    int hqmPort = 0;
    std::string talkbackHost;
    int talkbackPort = 0;

    // The server's log lines so far.
    std::vector<std::string> LogLines() const;
    // The last log line that holds `text`, or empty.
    std::string LastLineWith(const std::string& text) const;

  private:
    ChildProcess process;
    std::string logPath;
};

// The demo server program: next to the tarvo command (an installation), in the build
// tree's apps/tarvo-server beside apps/tarvo, or in PATH. Empty when none is found.
std::string FindDemoServerProgram();
