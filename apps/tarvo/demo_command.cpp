// tarvo demo: the product as its users meet it. It starts the demo recording server on
// loopback with recordings of real speech, then acts as a C++ host of the control would:
// connects, lists the recordings, plays one (to the speaker, or into demo-playback.wav when
// no sound device opens), saves a clip of it into an AVI copy, talks back for a few seconds
// (from the microphone, or a tone when none opens) and shows what the server heard. At the
// end it ends everything it started and prints which steps worked.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>

#include "command_registry.h"
#include "control/tarvo_ctrl.h"
#include "demo_process.h"
#include "demo_session.h"
#include "demo_sound_probe.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shown as the footer of the subcommand's help. The file names, the 440 Hz tone and the exit
// statuses repeat what the code below does, so a change there needs the same change here.
constexpr const char* kDemoExamples = R"(
Everything runs on this machine: the demo server listens on 127.0.0.1 on ports the system
picks, with a password made up for the run (handed over in its environment; never shown).
The recordings are spoken by espeak-ng and brought to 8000 Hz mono by sox; the AVI copy's
video is made by ffmpeg and checked with ffprobe.

Sound: the demo first tries the sound devices. When no output device opens (or with
--no-speaker) the played audio goes into demo-playback.wav in --out-dir; when no capture
device opens, talk-back sends a 440 Hz tone (tone:440). TARVO_AUDIO_OUT and TARVO_AUDIO_IN,
when set, are used as they are.

Results in --out-dir: demo-playback.wav (without a speaker), demo-clip.avi (the AVI copy),
demo-talkback.wav (what the server heard).

Exit status: 0 when every step worked; 1 when a step failed (the summary says which);
130 after Ctrl-C, which ends every process the demo started; 2 for a wrong option.

Examples:
  tarvo demo                           the whole demo, results in the current folder
  tarvo demo --out-dir /tmp/demo --no-speaker
                                       play into /tmp/demo/demo-playback.wav
  tarvo demo --codec 4 --talk-seconds 5
                                       GSM 6.10 both ways, five seconds of talk-back
)";

// CLI11 writes the parsed values straight into these fields, and RunDemo copies them into the
// session. The initial values are what applies when an option is absent.
struct DemoOptions {
    std::string outDir = ".";
    std::string serverProgram;
    int codec = 1;
    int talkSeconds = 3;
    bool noSpeaker = false;
    bool keepWork = false;
};

// One row of the step table in RunDemo. The step is a plain function pointer, so a lambda used as
// a step cannot capture anything and has to get its state from the session.
struct DemoStep {
    const char* name;
    StepResult (*run)(DemoSession&);
    // Steps that must have worked before this one can run (indices into the table).
    std::vector<size_t> needs;
};

// What a step gave, or nothing when it did not run.
using StepOutcome = std::optional<StepResult>;

bool Worked(const StepOutcome& outcome) {
    return outcome.has_value() && outcome->ok;
}

// Twelve random characters from an alphabet without the easily confused l, I, O, 0 and 1.
std::string MakePassword() {
    static constexpr char kLetters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device random;
    // Both bounds are inclusive and sizeof counts the terminating zero: 57 letters make a size of
    // 58, so the last valid index is 56.
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    std::string password;
    for (int i = 0; i < 12; ++i) {
        password += kLetters[pick(random)];
    }
    return password;
}

// Gives the path of a newly created folder, or "" when it cannot be created. An unset or empty
// TMPDIR means /tmp.
std::string MakeWorkDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarvo-demo-XXXXXX";
    // mkdtemp replaces the six X characters in the string's own buffer, so pattern holds the real
    // name afterwards.
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

// Where the played audio and the talk-back audio come from and go, decided before anything
// starts by trying the devices.
void ChooseSoundDevices(DemoSession& session) {
    session.speaker = SoundDeviceChoiceFromEnvironment(SoundDirection::kOutput);
    session.microphone = SoundDeviceChoiceFromEnvironment(SoundDirection::kCapture);
    const SoundProbe speaker = ProbeOutputDevice(session.speaker);
    // A device set in the environment wins over both the probe's result and --no-speaker: it is
    // kept even when it does not open, and the text then says so.
    if (speaker.chosenByUser) {
        session.playTarget = speaker.device;
        session.speakerText =
            speaker.device + (speaker.opens ? " (as set)" : ", which does not open");
    } else if (speaker.opens && !session.settings.noSpeaker) {
        session.playTarget = "the speaker (" + speaker.device + ")";
        session.speakerText = speaker.device + " opens: playing to it";
    } else {
        // Reached when no output device opens or when --no-speaker was given; the text tells the
        // user which of the two it was.
        session.playbackWav = session.settings.outDir + "/demo-playback.wav";
        session.playTarget = session.playbackWav;
        session.speakerText =
            (session.settings.noSpeaker ? std::string("--no-speaker")
                                        : std::string("no sound output device opens")) +
            ": the played audio goes into " + session.playbackWav;
    }
    std::printf("speaker:    %s\n", session.speakerText.c_str());

    const SoundProbe microphone = ProbeCaptureDevice(session.microphone);
    if (microphone.chosenByUser) {
        session.microphoneText = microphone.device + " (as set)";
        // A tone may also be the user's own choice. It is flagged like the fallback below, with
        // the frequency that was set.
        if (session.microphone.kind == SoundDeviceKind::kTone) {
            session.toneCapture = true;
            session.toneHertz = session.microphone.hertz;
        }
    } else if (microphone.opens) {
        session.microphoneText = "the microphone (" + microphone.device + ")";
    } else {
        // Replaces the chosen device itself, so CreateControlThen later hands the tone to the
        // control as its capture device.
        session.microphone = SoundDeviceChoice::Tone(440);
        session.toneCapture = true;
        session.microphoneText = "a 440 Hz tone (tone:440)";
    }
    std::printf(
        "microphone: %s\n",
        microphone.opens || microphone.chosenByUser
            ? session.microphoneText.c_str()
            : ("no capture device opens: talk-back sends " + session.microphoneText).c_str());
    std::fflush(stdout);
}

// Creates the control for whichever step needs it first, and later steps reuse it. That need not
// be the connect step: when the server fails, the AVI copy still runs and creates the control
// here.
StepResult CreateControlThen(DemoSession& session, StepResult (*step)(DemoSession&)) {
    if (!session.host) {
        session.host = std::make_unique<DemoControl>();
        if (!session.host->Create()) {
            // Without this the next step would find a host that is set but not created and would
            // use it; now it tries again from the start.
            session.host.reset();
            return {false, "cannot create the control HQMAudio_v7000"};
        }
        // Done once, right after creation, so the devices are in place before any step uses the
        // control.
        session.host->object->SetOutputDevice(session.speaker);
        session.host->object->SetCaptureDevice(session.microphone);
    }
    return step(session);
}

// Expects one outcome per step, in the same order. A step that did not run counts as failed: if
// the server step alone fails, connect, play and talk-back are skipped too, and the count is 4 of
// 6.
void PrintSummary(const std::vector<DemoStep>& steps, const std::vector<StepOutcome>& outcomes,
                  double seconds) {
    std::printf("\nSummary:\n");
    size_t worked = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        worked += Worked(outcomes[i]);
        // The detail comes from the step if it ran; otherwise an interruption is named before a
        // failed dependency.
        std::printf("  %s  %-15s %s\n", Worked(outcomes[i]) ? "OK    " : "FAILED", steps[i].name,
                    outcomes[i]         ? outcomes[i]->detail.c_str()
                    : DemoInterrupted() ? "not run: interrupted"
                                        : "not run: a step it needs failed");
    }
    if (worked == steps.size()) {
        std::printf("All %zu steps worked (%.0f s).\n", steps.size(), seconds);
    } else {
        std::printf("%zu of %zu steps FAILED (%.0f s).\n", steps.size() - worked, steps.size(),
                    seconds);
    }
    std::fflush(stdout);
}

// Prepares the session, runs the step table, cleans up and then prints the summary. The return
// value is the process's exit status.
int RunDemo(const DemoOptions& options) {
    const auto began = Clock::now();
    // Installed before the devices are probed or a step starts, so that Ctrl-C is noted from the
    // beginning and the clean-up below still gets its turn.
    InstallDemoInterrupt();
    std::error_code error;
    std::filesystem::create_directories(options.outDir, error);
    const std::filesystem::path outDir = std::filesystem::absolute(options.outDir, error);
    // The absolute() call overwrites an error left by create_directories, so the directory test is
    // what catches a folder that could not be made.
    if (error || !std::filesystem::is_directory(outDir)) {
        std::fprintf(stderr, "tarvo demo: cannot use --out-dir %s\n", options.outDir.c_str());
        return 1;
    }

    DemoSession session;
    session.settings.outDir = outDir.lexically_normal().string();
    // Normalizing the default "." leaves a trailing slash, which would double up in the file names
    // appended later. The size test keeps the root folder "/" intact.
    while (session.settings.outDir.size() > 1 && session.settings.outDir.back() == '/') {
        session.settings.outDir.pop_back();
    }
    session.settings.serverProgram = options.serverProgram.empty()
                                         ? FindDemoServerProgram()
                                         : FindProgram(options.serverProgram);
    session.settings.codec = options.codec;
    session.settings.talkSeconds = options.talkSeconds;
    session.settings.noSpeaker = options.noSpeaker;
    session.settings.keepWork = options.keepWork;
    // After this check there is no early return before the clean-up, which is where the folder is
    // removed; a new return in between would leave it behind.
    session.workDir = MakeWorkDir();
    if (session.workDir.empty()) {
        std::fprintf(stderr, "tarvo demo: cannot create a work folder in TMPDIR\n");
        return 1;
    }
    session.password = MakePassword();
    session.talkbackWav = session.settings.outDir + "/demo-talkback.wav";
    session.aviPath = session.settings.outDir + "/demo-clip.avi";

    std::printf(
        "Tarvo demo: a recording server on loopback, and this process as a C++ host of "
        "the control.\n");
    // Needs the output folder and the noSpeaker setting from above, and has to precede the steps,
    // because CreateControlThen passes the chosen devices on.
    ChooseSoundDevices(session);

    // The numbers in the last column are row indices, so inserting or moving a row means
    // renumbering them. They must point to earlier rows, whose outcomes are known by then. Steps
    // that use the control go through CreateControlThen; the first two do without it.
    const std::vector<DemoStep> steps = {
        {"recordings", MakeRecordingsStep, {}},
        {"server", StartServerStep, {0}},
        {"connect + list",
         [](DemoSession& s) { return CreateControlThen(s, ConnectAndListStep); },
         {1}},
        {"play", [](DemoSession& s) { return CreateControlThen(s, PlayStep); }, {2}},
        {"AVI copy", [](DemoSession& s) { return CreateControlThen(s, AviCopyStep); }, {0}},
        {"talk-back", [](DemoSession& s) { return CreateControlThen(s, TalkbackStep); }, {1}},
    };
    std::vector<StepOutcome> outcomes(steps.size());
    // An interruption is checked here only between steps; a step that waits has to watch for it
    // itself.
    for (size_t i = 0; i < steps.size() && !DemoInterrupted(); ++i) {
        bool ready = true;
        for (size_t need : steps[i].needs) {
            // A skipped step has no outcome and so does not count as worked, which passes a
            // failure down the chain: without the server there is no connection, and without the
            // connection no playback.
            ready = ready && Worked(outcomes[need]);
        }
        if (!ready) {
            continue;
        }
        std::printf("\n[%zu/%zu] %s\n", i + 1, steps.size(), steps[i].name);
        std::fflush(stdout);
        outcomes[i] = steps[i].run(session);
        const std::string verdict = outcomes[i]->ok ? "OK" : "FAILED: " + outcomes[i]->detail;
        std::printf("    -> %s\n", verdict.c_str());
        std::fflush(stdout);
    }

    // Everything the demo started ends here, in order: the control's work, then the server.
    std::printf("\ncleaning up:");
    if (session.host) {
        // Reset explicitly rather than left to the session's destructor, so that the control is
        // gone before its server is stopped.
        session.host.reset();
        std::printf(" control released;");
    }
    // False when the server step never ran, or when the server is no longer running.
    if (session.server.Running()) {
        const int status = session.server.Stop();
        std::printf(" tarvo-server stopped (exit status %d);", status);
    }
    if (session.settings.keepWork) {
        std::printf(" work folder kept: %s\n", session.workDir.c_str());
    } else {
        std::filesystem::remove_all(session.workDir, error);
        std::printf(" work folder removed\n");
    }
    // The time runs from the top of RunDemo, so it includes probing the devices and cleaning up.
    PrintSummary(steps, outcomes, std::chrono::duration<double>(Clock::now() - began).count());
    // Takes precedence over the steps' results, even if all of them worked. 130 is the shell's
    // convention for Ctrl-C: 128 plus signal number 2.
    if (DemoInterrupted()) {
        std::printf("Interrupted.\n");
        return 130;
    }
    // Outcomes of steps that did not run are empty and make this 1 as well.
    return std::all_of(outcomes.begin(), outcomes.end(), Worked) ? 0 : 1;
}

// CLI11 keeps references to the option fields and fills them during parsing, after this function
// has returned. The callback's copy of the shared pointer keeps them alive until then; exitStatus
// is held by reference and must outlive the parse.
void AddDemoCommand(CLI::App& app, int& exitStatus) {
    auto options = std::make_shared<DemoOptions>();
    CLI::App* demo = app.add_subcommand(
        "demo",
        "Run the demo: a recording server on loopback, then connect, list, play, save an AVI "
        "copy and talk back, as a host of the control does.");
    demo->add_option("--out-dir", options->outDir,
                     "folder for demo-playback.wav, demo-clip.avi and demo-talkback.wav")
        ->capture_default_str();
    // The range check rejects other codes while parsing; RunDemo passes the value on without
    // testing it again.
    demo->add_option("--codec", options->codec,
                     "compression type code of the demo server's audio, both directions, 1-5 "
                     "(3, WMA, cannot be encoded: its audio stays silent)")
        ->check(CLI::Range(1, 5))
        ->capture_default_str();
    // Bounded here too, as RunDemo relies on the parser for it.
    demo->add_option("--talk-seconds", options->talkSeconds, "seconds of talk-back")
        ->check(CLI::Range(1, 20))
        ->capture_default_str();
    demo->add_flag("--no-speaker", options->noSpeaker,
                   "play into demo-playback.wav even when a sound device opens");
    demo->add_option("--server-program", options->serverProgram,
                     "the tarvo-server to run (default: next to tarvo, or in PATH)");
    demo->add_flag("--keep-work", options->keepWork,
                   "keep the work folder (recordings, tools' and server's logs)");
    demo->footer(kDemoExamples);
    // Runs the whole demo from inside the parse, once the subcommand has been given.
    demo->callback([options, &exitStatus] { exitStatus = RunDemo(*options); });
}

// Its constructor enters the subcommand in the registry during static initialization, so the
// registered name and function must be usable before main.
const CommandRegistration registration{"demo", AddDemoCommand};

}  // namespace
