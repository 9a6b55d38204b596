// tarvo host: one control scripted over JSON lines on standard input and output.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "command_registry.h"
#include "device_options.h"
#include "platform/debug/debug_output.h"
#include "platform/window/window.h"
#include "script_host.h"

namespace {

// A request line longer than this is refused whole.
constexpr size_t kLongestLine = 16 << 20;

// Reads standard input as it comes and pumps the control's window in between, both on this
// thread. Returns when input ends or a quit request came.
void RunHost(ScriptHost& host) {
    // Holds bytes read but not yet handled. After complete lines are taken out, only the start of
    // an unfinished line remains, since a read can stop in the middle of a request.
    std::string pending;
    bool discarding = false;  // inside a line that exceeded the limit
    bool running = true;
    const int queueFd = GetMessageQueueFd();
    while (running) {
        // A timeout of -1 sleeps until input or a window message comes, so an idle host uses no
        // processor time. The array is rebuilt on each pass, which also resets revents.
        pollfd watched[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                             {.fd = queueFd, .events = POLLIN, .revents = 0}};
        if (poll(watched, 2, -1) < 0) {
            // A signal handler that interrupts the wait is no reason to stop. Other poll errors
            // end the loop, and the caller still runs Finish.
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if ((watched[1].revents & POLLIN) != 0) {
            host.Pump();
        }
        // POLLHUP and POLLERR count as readable too: a closed pipe may report only a hang-up, and
        // the read below must run to see the end of input. Otherwise the loop would spin on it.
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        char buffer[65536];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // The last request may lack a newline, as with printf without \n, and is still
            // answered. The tail of a refused line is not. The return value is ignored because the
            // loop ends here anyway.
            if (!pending.empty() && !discarding) {
                host.HandleMessage(pending);
            }
            break;
        }
        pending.append(buffer, static_cast<size_t>(got));
        size_t newline = 0;
        // One read can carry several requests. With "A\nB\nC" in pending, A and B are handled in
        // order and C waits for its newline. A quit clears running, so lines after it in the same
        // read are not handled.
        while (running && (newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            // This newline ends the refused line, so the text before it is only that line's tail.
            // Dropping it makes the next line an ordinary request again.
            if (discarding) {
                discarding = false;
                continue;
            }
            running = host.HandleMessage(line);
            // Pumping between requests keeps a long batch of lines from holding the window's
            // messages back until the next poll.
            host.Pump();
        }
        // Checked after the complete lines are gone, so the size is that of one unfinished line:
        // over 16,777,216 bytes. The flag makes the refusal go out once, however many more reads
        // the line takes.
        if (pending.size() > kLongestLine && !discarding) {
            host.RejectLongMessage(kLongestLine);
            discarding = true;
        }
        // Throws away each further piece of the refused line, so memory stays bounded even if its
        // newline never comes.
        if (discarding) {
            pending.clear();
        }
    }
}

// Sets up the process-wide hooks, runs the host and takes the hooks down again. Output is declared
// before host, so it is destroyed after it and the host can write until its end. The status tells
// only whether the host started: 0 also after a quit or end of input.
int RunHostCommand(bool debug, const std::string& audioOut, const std::string& audioIn) {
    // With SIGPIPE ignored, writing to a reader that has gone away fails with an error instead of
    // killing the process, so the teardown below still runs.
    std::signal(SIGPIPE, SIG_IGN);
    LineOutput output;
    ScriptHost host(output, debug);
    // The process has this one host: every box and developer text is its.
    SetPresenter(&host.MessagePresenter());
    if (debug) {
        // Installed before Start, so texts written while the control is being created are caught
        // too. The lambda holds a reference to the local host and must be removed before this
        // function returns.
        SetDebugOutputSink([&host](std::string_view text) { host.WriteDebug(text); });
    }
    std::string error;
    const bool started = host.Start(&error);
    if (started) {
        // The devices are chosen before RunHost reads the first request, so no request runs ahead
        // of the choice.
        host.SetSoundDevices(ChosenDevice(SoundDirection::kOutput, audioOut),
                             ChosenDevice(SoundDirection::kCapture, audioIn));
        RunHost(host);
    } else {
        std::fprintf(stderr, "tarvo host: %s\n", error.c_str());
    }
    // Also runs after a failed Start. The sink and the presenter stay in place until it returns,
    // so what it causes to be shown or logged still reaches the host; both are then cleared
    // because they refer to a local object.
    host.Finish();
    SetDebugOutputSink({});
    SetPresenter(nullptr);
    return started ? 0 : 1;
}

void AddHostCommand(CLI::App& app, int& exitStatus) {
    CLI::App* command = app.add_subcommand(
        "host",
        "Script one control over JSON lines: requests on stdin, answers and events on "
        "stdout.");
    static bool debug = false;  // bound to the option, so it lives as long as the process
    command->add_flag("--debug", debug,
                      "also write the control's developer texts as {\"debug\":…} lines");
    static std::string audioOut;
    static std::string audioIn;
    AddSoundDeviceOption(
        command, "--audio-out", audioOut, SoundDirection::kOutput,
        "the speaker: default (ALSA's default device), alsa:NAME, null (plays in "
        "real time and discards) or wav:PATH (plays in real time into a WAV file); "
        "default: TARVO_AUDIO_OUT, else default");
    AddSoundDeviceOption(command, "--audio-in", audioIn, SoundDirection::kCapture,
                         "the microphone: default, alsa:NAME, silence, tone:HZ (a sine wave) or "
                         "wav:PATH (a 16-bit mono 8000 Hz WAV file, looped); default: "
                         "TARVO_AUDIO_IN, else default");
    command->footer(
        "Requests, one JSON object a line (\"id\" is optional and echoed):\n"
        "  {\"id\":1,\"call\":\"HQMConnect\",\"args\":[\"127.0.0.1\",\"admin\",\"1234\",5000]}\n"
        "  {\"id\":2,\"dispid\":26,\"args\":[\"127.0.0.1\",\"admin\",\"1234\",5000]}\n"
        "  {\"id\":3,\"get\":\"IPAddress\"}\n"
        "  {\"id\":4,\"set\":\"IPAddress\",\"value\":\"10.1.2.3\"}\n"
        "  {\"id\":5,\"post\":106}          post a message to the control's window\n"
        "  {\"id\":6,\"quit\":true}         (or end of input) stop everything and exit\n"
        "Answers: {\"id\":1,\"result\":0} or {\"id\":1,\"error\":\"…\"}. Unasked lines:\n"
        "  {\"event\":\"HQMEvent\",\"dispid\":16,\"args\":[10,0,0,\"\"],\"name\":\"no "
        "recordings\"}\n"
        "  {\"messageBox\":{\"text\":\"…\",\"caption\":\"…\"}}   {\"dialog\":\"about\"}   "
        "{\"debug\":\"…\"}\n"
        "HQMEvent codes (args[0]): 2 link failure, 9 too many users (args[1] users), 10 no "
        "recordings,\n"
        "  11 recording list (args[1] recordings), 12 playback started, 13 end of data, 14 "
        "playback\n"
        "  device failure (the --audio-out device did not open: nothing is heard; it comes "
        "once, after\n"
        "  the login). A play request is over on 2, 9, 10, 13 or 14. The event RecDeviceFail "
        "says the\n"
        "  same of the --audio-in device when talk-back starts.\n"
        "Examples:\n"
        "  echo '{\"id\":1,\"call\":\"SetSVRVer\",\"args\":[7000]}' | tarvo host\n"
        "  tarvo host --audio-out wav:played.wav --audio-in tone:440 < requests.jsonl\n"
        "  printf '%s\\n' '{\"set\":\"IPAddress\",\"value\":\"10.0.0.5\"}' "
        "'{\"set\":\"dataPort\",\"value\":\"5001\"}' '{\"post\":106}' | tarvo host --debug");
    // Runs once the command line has been parsed, when the static option values are filled in.
    // They need no capture; exitStatus is captured by reference and must outlive the parse.
    command->callback([&exitStatus] { exitStatus = RunHostCommand(debug, audioOut, audioIn); });
}

const CommandRegistration registration{"host", AddHostCommand};

}  // namespace
