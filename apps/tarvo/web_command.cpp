// tarvo web: the web bridge. A page on this machine scripts controls over a WebSocket, one
// control per connection, with the messages of tarvo host.

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "command_registry.h"
#include "device_options.h"
#include "server_probe.h"
#include "web/web_bridge.h"

namespace {

// Turns the `web` command line into a running bridge. Parsing fills one static WebSettings, and
// the subcommand's callback then passes it to RunWebCommand, which checks the address and the
// control limit, copies the values into WebBridgeOptions and hands those to RunWebBridge. The
// bridge gets ProbeForPage as its probe, so a page is given a reason in words when a server cannot
// be used. The exit status travels back through the reference that AddWebCommand was given.
struct WebSettings {
    std::string listen = "127.0.0.1:8630";
    size_t maxControls = 8;
    bool debug = false;
    std::vector<std::string> allowedOrigins;
    std::string audioOut;
    std::string audioIn;
};

// What a page's probe of the server at `host`:`port` found, in a kind and in words.
ServerProbeAnswer ProbeForPage(const std::string& host, unsigned short port) {
    const std::string server = host + ":" + std::to_string(port);
    // What probe.count means depends on the result: the number of users for kTooManyUsers, the
    // server's version for kOldServer. Read it only after looking at the result.
    const ProbeReport probe = ProbeHQMServer(host, port, 3);
    switch (probe.result) {
        case ProbeResult::kNameNotFound:
            return {"cannot connect", "cannot find the server \"" + host + "\""};
        case ProbeResult::kCannotConnect:
            return {"cannot connect", "cannot connect to " + server + ": " + probe.detail};
        case ProbeResult::kNoGreeting:
            return {"no greeting", server + " does not answer as an HQM recording server"};
        case ProbeResult::kTooManyUsers:
            return {"too many users", "too many users: " + std::to_string(probe.count)};
        case ProbeResult::kOldServer:
            return {"old server", "the server speaks version " + std::to_string(probe.count) +
                                      ", this client needs 6101 or newer"};
        // The one result that leaves the switch. With no default label, a compiler's switch
        // warning can point out a ProbeResult added later; until it gets a case, it would be
        // reported as a failed login.
        case ProbeResult::kGreetingAccepted:
            break;
    }
    return {"greeting accepted",
            "the server closed the link after the login: wrong user name or password?"};
}

// Returns 2 for settings it refuses, before any bridge is started, else whatever RunWebBridge
// returns.
int RunWebCommand(const WebSettings& settings) {
    std::string error;
    const std::optional<ListenAddress> listen = ParseListenAddress(settings.listen, &error);
    if (!listen) {
        std::fprintf(stderr, "tarvo web: %s\n", error.c_str());
        return 2;
    }
    if (settings.maxControls == 0) {
        std::fprintf(stderr, "tarvo web: --max-controls must be at least 1\n");
        return 2;
    }
    // By default a write to a socket whose peer has gone raises SIGPIPE and ends the process, so
    // one closed page could take down every other control. Ignored, the write fails with EPIPE
    // instead.
    std::signal(SIGPIPE, SIG_IGN);
    WebBridgeOptions options;
    options.listen = *listen;
    options.maxControls = settings.maxControls;
    options.debug = settings.debug;
    options.allowedOrigins = settings.allowedOrigins;
    options.audioOut = ChosenDevice(SoundDirection::kOutput, settings.audioOut);
    options.audioIn = ChosenDevice(SoundDirection::kCapture, settings.audioIn);
    options.probe = ProbeForPage;
    // The address goes alone to stdout and the hint to stderr, so a script can read the address
    // from a pipe. The flush matters there: stdout to a pipe is block buffered, and the line would
    // otherwise wait in the buffer while the bridge serves.
    return RunWebBridge(options, [](const std::string& url) {
        std::printf("%s\n", url.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "tarvo web: open the address above in a browser; Ctrl-C stops\n");
    });
}

// Only declares the options; nothing runs until the parser has seen `web`. capture_default_str
// takes the help text's default from the bound field, so the initial values in WebSettings are
// also the documented ones.
void AddWebCommand(CLI::App& app, int& exitStatus) {
    CLI::App* command = app.add_subcommand(
        "web",
        "The web bridge: a page on this machine scripts the control over a WebSocket, one "
        "control per page.");
    static WebSettings settings;  // bound to the options, so it lives as long as the process
    command
        ->add_option("--listen", settings.listen,
                     "loopback address and port to serve on (127.0.0.1, [::1] or localhost)")
        ->capture_default_str();
    command
        ->add_option("--max-controls", settings.maxControls,
                     "how many pages may hold a control at once")
        ->capture_default_str();
    command->add_flag("--debug", settings.debug,
                      "also send the control's developer texts to the page as {\"debug\":…}");
    command->add_option("--allow-origin", settings.allowedOrigins,
                        "another page origin allowed to open controls, e.g. "
                        "http://localhost:3000 (repeatable)");
    AddSoundDeviceOption(command, "--audio-out", settings.audioOut, SoundDirection::kOutput,
                         "every control's speaker (audio=local): default, alsa:NAME, null or "
                         "wav:PATH; default: TARVO_AUDIO_OUT, else default");
    AddSoundDeviceOption(command, "--audio-in", settings.audioIn, SoundDirection::kCapture,
                         "every control's microphone (audio=local): default, alsa:NAME, silence, "
                         "tone:HZ or wav:PATH; default: TARVO_AUDIO_IN, else default");
    command->footer(
        "Prints the page's address with this run's token, e.g.\n"
        "  http://127.0.0.1:8630/#token=3f…\n"
        "The page is at /, the module at /tarvo.js, the control's WebSocket at /control\n"
        "(subprotocols tarvo.v1 and tarvo-token.<token>; the messages of tarvo host).\n"
        "Examples:\n"
        "  tarvo web\n"
        "  tarvo web --listen 127.0.0.1:9000 --max-controls 2 --debug\n"
        "  tarvo web --allow-origin http://localhost:3000\n"
        "  tarvo web --audio-out null --audio-in tone:440   (a machine without sound devices)");
    // Runs after the options are parsed, so the settings are filled by then. The lambda keeps a
    // reference to exitStatus, which must therefore outlive the parse; settings is static and
    // needs no capture.
    command->callback([&exitStatus] { exitStatus = RunWebCommand(settings); });
}

// Built during static initialization, which hands AddWebCommand over by pointer; no code here
// calls it directly.
const CommandRegistration registration{"web", AddWebCommand};

}  // namespace
