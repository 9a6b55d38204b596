#pragma once
// The server's talk-back port: a listener of its own, and one session per connection that
// plays the server's side of either variant (opening byte, answer or greeting, TalkbackInfo),
// then receives the chunks and decodes them with one decoder of the compression type code it
// named, as one stream per connection, appending the audio to the talk-back WAV file; with
// --verbose it logs every chunk's size and time stamp.
//
// Threads: the main thread opens the port and starts it; one accept thread; one thread per
// connection, tracked by the server's ConnectionTracker so that shutdown interrupts them.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "apps/tarvo-server/connection_tracker.h"
#include "apps/tarvo-server/talkback_wav_writer.h"
#include "apps/tarvo-server/tcp_listener.h"

struct TalkbackOptions {
    bool enabled = false;  // --talkback given
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    std::string variant = "auto";  // auto (as the opening byte says), framed or legacy
    int codec = 0;                 // code named in the answer; 0: the HQM --codec
    int refuseUsers = -1;          // 0..255: refuse every connection with this user count
    int greetingLength = 36;       // framed greeting length; below 36 an old server's
    std::string wavPath;           // where what was heard goes; empty: nowhere
    bool verbose = false;          // -v: a log line per chunk
};

namespace CLI {
class App;
}

// The talk-back options, in a group of their own, and examples added to the footer. --talkback
// lands in *listenText as given (ADDR:PORT); the caller splits it.
void AddTalkbackOptions(CLI::App& app, TalkbackOptions* options, std::string* listenText);

class TalkbackServer {
  public:
    TalkbackServer() = default;
    ~TalkbackServer();
    TalkbackServer(const TalkbackServer&) = delete;
    TalkbackServer& operator=(const TalkbackServer&) = delete;

    // Listens on the options' address and port and creates the WAV file. `hqmCodec` stands
    // in for a code of 0. false with a reason.
    bool Open(const TalkbackOptions& options, int hqmCodec, std::string* error);
    std::string BoundName() const { return listener.BoundName(); }

    // Accepts on a thread of its own until `wakeFd` is readable; each connection is served
    // on its own thread and registered with `tracker`.
    void Start(int wakeFd, ConnectionTracker& tracker);
    // Waits for the accept thread, which ends once `wakeFd` is readable.
    void Join();

  private:
    void AcceptLoop(int wakeFd, ConnectionTracker& tracker);

    TalkbackOptions options;
    TcpListener listener;
    TalkbackWavWriter wav;
    std::thread acceptThread;
};
