/*
 * Turns argv and the password's environment variable into a ServerOptions and a result. CLI11
 * writes most options straight into the struct, so the values already there are the defaults. The
 * two listen texts land in local strings and are split after the parse. The checks that CLI11 is
 * not given run last, and their failures print a message and return 2. On a result other than -1
 * the struct may be partly filled.
 */
#include "apps/tarvo-server/server_options.h"

#include <CLI/CLI.hpp>

#include "common/compression_type.h"
#include "hqm/hqm_messages.h"

namespace {

constexpr const char* kExamples = R"(
The password comes from --password or, better (it stays out of the process list), from the
TARVO_PASSWORD environment variable. It is never printed: the log shows it as ******.
The first line printed is "HQM listening on ADDR:PORT"; with port 0 the system picks a free
port and that line names it.

Examples:
  TARVO_PASSWORD=1234 tarvo-server
      listen on 127.0.0.1:5000, let in "admin" with password 1234, serve a generated
      60 s recording at the start of every hour of any date
  TARVO_PASSWORD=1234 tarvo-server --listen 127.0.0.1:0 --codec 4 --recordings ./wav
      any free port, GSM 6.10 audio, one recording per WAV file of ./wav; a file named
      20240229-101500.wav starts at 2024-02-29 10:15:00, others end at their modification time
  TARVO_PASSWORD=1234 tarvo-server --users 0
      answer every greeting with status 10, too many users
  TARVO_PASSWORD=1234 tarvo-server --server-version 6100
      announce an old server version, which the control refuses
  TARVO_PASSWORD=1234 tarvo-server --codec 2 --pace 4
      stream MPEG Layer-3 audio four times faster than real time (the control drops what
      comes while its queue is full)

Data connections: after the data login, each play request streams the recordings it
selected, clipped to its range, as audio frames in the announced compression (codes 1, 2,
4 and 5; code 3 has no encoder here and streams silence frames), silence frames for the
gaps between recordings, and an end-of-data frame once the audio sent has had time to play.

Play requests: date YYYYMMDD, start and end times HHMMSS (HH:MM:SS and a trailing
milliseconds part are accepted); recordings that overlap the range are listed, at most 13.
)";

// "ADDR:PORT", ":PORT" or "PORT".
bool SplitListen(const std::string& text, std::string* address, uint16_t* port) {
    // Searching from the right makes the last colon the separator. Text without a colon is all
    // port.
    const size_t colon = text.rfind(':');
    const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
    if (colon != std::string::npos && colon > 0) {
        *address = text.substr(0, colon);
    }
    // The digit test refuses signs and spaces, which stoul would accept, and five digits cannot
    // overflow it. "70000" passes here and fails the range test below; "000080" is refused for its
    // length.
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(portText);
    if (value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

int ParseServerOptions(int argc, char** argv, ServerOptions* options) {
    CLI::App app{"tarvo-server: the demo recording server (HQM remote playback)", "tarvo-server"};
    std::string listen = options->listenAddress + ":" + std::to_string(options->listenPort);
    app.add_option("--listen", listen, "address and port to listen on, ADDR:PORT (port 0: any)")
        ->capture_default_str();
    app.add_option("--user", options->user, "the user name a login must give (1-15 characters)")
        ->capture_default_str();
    // The environment variable counts only when the option is absent from the command line. Unlike
    // its neighbours this option does not capture its default for the help text.
    app.add_option("--password", options->password,
                   "the password a login must give (1-15 characters)")
        ->envname("TARVO_PASSWORD");
    app.add_option("--codec", options->codec, "compression type code of the audio, 1-5")
        ->check(CLI::Range(1, 5))
        ->capture_default_str();
    // A plain flag, so that "--version 6100" from before --server-version fails loudly.
    bool showVersion = false;
    app.add_flag("--version", showVersion, "print the program's version and exit");
    app.add_option("--server-version", options->version, "server version announced in the greeting")
        ->capture_default_str();
    app.add_option("--users", options->users,
                   "users served at once; a login beyond them is refused as too many users")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--recordings", options->recordings,
                   "folder of WAV files to serve (default: generated recordings)")
        ->check(CLI::ExistingDirectory);
    app.add_option("--pace", options->pace,
                   "audio seconds streamed per second on a data connection: 1 is real time, "
                   "4 four times faster, 0 as fast as the connection takes it")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_flag("-v,--verbose", options->talkback.verbose,
                 "log every talk-back chunk received: its size and time stamp");
    // The footer must be set before AddTalkbackOptions, which reads it back and appends its own
    // examples.
    app.footer(kExamples);
    std::string talkbackListen;
    AddTalkbackOptions(app, &options->talkback, &talkbackListen);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help as an exception too, with status 0. exit prints the help or the
        // error and returns the status.
        const int status = app.exit(error);
        // In "--version 6100" the flag takes no value, so 6100 is left over and the parse fails;
        // the set flag marks that case and brings the hint.
        if (showVersion && status != 0) {
            std::fprintf(stderr, "tarvo-server: the greeting's version is --server-version\n");
        }
        // The library has many error codes of its own; they are folded into 2, the status of the
        // checks below.
        return status == 0 ? 0 : 2;
    }
    // Answered before the checks that follow, so --version needs no password.
    if (showVersion) {
        std::printf("tarvo-server %s\n", TARVO_VERSION);
        return 0;
    }

    if (!SplitListen(listen, &options->listenAddress, &options->listenPort)) {
        std::fprintf(stderr, "tarvo-server: --listen wants ADDR:PORT, got \"%s\"\n",
                     listen.c_str());
        return 2;
    }
    // An empty text means that talk-back stays off, and it must skip the split, which refuses an
    // empty port.
    if (!talkbackListen.empty() &&
        !SplitListen(talkbackListen, &options->talkback.address, &options->talkback.port)) {
        std::fprintf(stderr, "tarvo-server: --talkback wants ADDR:PORT, got \"%s\"\n",
                     talkbackListen.c_str());
        return 2;
    }
    options->talkback.enabled = !talkbackListen.empty();
    // A login carries at most 15 characters of each; a longer setting could never match.
    if (options->user.empty() || options->user.size() >= kHQMUserNameSize) {
        std::fprintf(stderr, "tarvo-server: --user must have 1 to 15 characters\n");
        return 2;
    }
    if (options->password.empty()) {
        std::fprintf(stderr, "tarvo-server: no password: give --password or set TARVO_PASSWORD\n");
        return 2;
    }
    if (options->password.size() >= kHQMPasswordSize) {
        std::fprintf(stderr, "tarvo-server: the password must have 1 to 15 characters\n");
        return 2;
    }
    // The option's range only bounds the number. The table decides whether the code exists, and it
    // also covers a default that never went through the parser.
    if (FindCompressionType(options->codec) == nullptr) {
        std::fprintf(stderr, "tarvo-server: unknown compression type code %d\n", options->codec);
        return 2;
    }
    return -1;
}
