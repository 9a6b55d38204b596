#pragma once
// One run of `tarvo demo`: its settings, what each step made or learnt that later steps
// use, and the steps themselves. Each step prints what it does as it goes and returns
// whether it worked, with one line for the summary.
//
// Threads: the demo's main thread runs every step; the control's worker threads only ever
// reach the session through the control's events (DemoEvents).

#include <memory>
#include <string>
#include <vector>

#include "demo_host.h"
#include "demo_sample.h"
#include "demo_server.h"
#include "platform/sound/sound_device_choice.h"

struct DemoSettings {
    std::string outDir;         // absolute; the demo's results go here
    std::string serverProgram;  // tarvo-server, a full path
    int codec = 1;              // compression type code of the demo server, both directions
    int talkSeconds = 3;
    bool noSpeaker = false;  // play into the WAV file even when a speaker opens
    bool keepWork = false;
};

struct DemoSession {
    DemoSettings settings;
    std::string workDir;  // scratch: recordings, tools' logs, the server's log

    // The control's devices: TARVO_AUDIO_OUT and TARVO_AUDIO_IN, read when the demo starts,
    // or the tone when no microphone opens. Where the played audio goes: the speaker, or
    // the WAV file playbackWav (empty when a device plays it).
    SoundDeviceChoice speaker;
    SoundDeviceChoice microphone;
    std::string speakerText;  // the choice, as told at the start
    std::string playTarget;   // "the speaker (the default device)", "TARVO_AUDIO_OUT=...", a path
    std::string playbackWav;
    // What talk-back captures: the microphone, or a tone when none opens.
    std::string microphoneText;
    bool toneCapture = false;
    double toneHertz = 440.0;

    std::vector<DemoRecording> recordings;
    DemoServer server;
    std::string user = "demo";
    std::string password;  // made up per run; handed to the server in its environment only
    std::unique_ptr<DemoControl> host;

    // From the list: the end time of the recording to play, as the server gave it.
    std::string playEnd;  // HHMMSS

    std::string talkbackWav;
    std::string aviPath;
};

struct StepResult {
    bool ok = false;
    std::string detail;  // one line for the summary
};

StepResult MakeRecordingsStep(DemoSession& session);
StepResult StartServerStep(DemoSession& session);
StepResult ConnectAndListStep(DemoSession& session);
StepResult PlayStep(DemoSession& session);
StepResult AviCopyStep(DemoSession& session);
StepResult TalkbackStep(DemoSession& session);

// Compression type code 3, WMA, which no encoder here makes at the 1000 bytes/s it asks
// for; the note that explains the silence it brings, empty for any other code.
inline constexpr int kWmaCode = 3;
std::string WmaNote(int codec);

// Prints one line of a step's progress (indented under the step's heading).
void Say(const std::string& line);
