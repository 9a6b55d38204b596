// The demo's first steps, the recordings of speech and the recording server that serves
// them, and what every step uses.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "demo_session.h"

namespace {

// The server prints its addresses at once; this allows for a slow machine.
constexpr int kServerStartSeconds = 10;

}  // namespace

void Say(const std::string& line) {
    std::printf("    %s\n", line.c_str());
    // Output to a pipe or file is buffered in blocks; flushing shows each line while a slow step
    // is still running.
    std::fflush(stdout);
}

// The text starts with a space and is empty for other codes, so callers can append it to a message
// without testing the code first.
std::string WmaNote(int codec) {
    return codec == kWmaCode ? " (code 3, WMA, has no encoder at 1000 bytes/s: the server "
                               "streams silence and talk-back sends nothing)"
                             : "";
}

// Creates the recordings one by one and stops at the first failure, returning that reason as the
// step's detail. The folder name must match the one StartServerStep hands to the server.
StepResult MakeRecordingsStep(DemoSession& session) {
    const std::string folder = session.workDir + "/recordings";
    std::error_code error;
    // A folder that already exists sets no error, so only a real failure to create it ends the
    // step.
    std::filesystem::create_directories(folder, error);
    if (error) {
        return {false, "cannot create " + folder + ": " + error.message()};
    }
    session.recordings = DemoRecordingPlan();
    // The loop takes references because MakeSpeechRecording fills in path and seconds; with
    // copies, the session's recordings would keep their empty values.
    for (DemoRecording& recording : session.recordings) {
        std::string why;
        if (!MakeSpeechRecording(recording, folder, session.workDir, &why)) {
            return {false, why};
        }
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f s", recording.seconds);
        Say(std::filesystem::path(recording.path).filename().string() + "  " + seconds + "  \"" +
            recording.text + "\"");
    }
    Say("the server takes each file's name for its start time (UTC)");
    return {true, std::to_string(session.recordings.size()) +
                      " recordings of speech (espeak-ng, resampled by sox to 8000 Hz mono "
                      "16-bit)"};
}

// Runs after MakeRecordingsStep, whose folder it serves, and takes talkbackWav and password from
// the session as already set. On success the server keeps running, and its hosts and ports stay in
// session.server, where TalkbackStep reads them.
StepResult StartServerStep(DemoSession& session) {
    if (session.settings.serverProgram.empty()) {
        return {false, "tarvo-server not found (next to tarvo, in the build tree or in PATH)"};
    }
    DemoServerSettings settings;
    settings.program = session.settings.serverProgram;
    settings.recordings = session.workDir + "/recordings";
    settings.talkbackWav = session.talkbackWav;
    settings.logPath = session.workDir + "/tarvo-server.log";
    settings.user = session.user;
    settings.password = session.password;
    settings.codec = session.settings.codec;
    Say("starting " + settings.program + " --listen 127.0.0.1:0 --talkback 127.0.0.1:0 ...");
    Say("(password in its environment as TARVO_PASSWORD, never on a command line)");
    std::string error;
    if (!session.server.Start(settings, kServerStartSeconds, &error)) {
        return {false, error};
    }
    // Start succeeds only once both address lines are complete in the log, so at least those two
    // are echoed here.
    for (const std::string& line : session.server.LogLines()) {
        Say("server: " + line);
    }
    const std::string where = session.server.hqmHost + ":" + std::to_string(session.server.hqmPort);
    const std::string talkback =
        session.server.talkbackHost + ":" + std::to_string(session.server.talkbackPort);
    return {true, "tarvo-server: HQM on " + where + ", talk-back on " + talkback + ", audio code " +
                      std::to_string(session.settings.codec)};
}
