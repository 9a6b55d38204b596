#pragma once
// The demo's recordings: short clips of real speech, spoken by espeak-ng and brought to
// the system's PCM format (8000 Hz, mono, 16-bit) by sox. The file name gives the server
// each recording's start: "YYYYMMDD-HHMMSS.wav" starts at that UTC time.
//
// Threads: the demo's main thread.

#include <string>
#include <vector>

struct DemoRecording {
    std::string date;   // YYYYMMDD
    std::string start;  // HHMMSS
    std::string text;   // what is said
    std::string path;   // the WAV file made
    double seconds = 0.0;
};

// The recordings the demo offers: same date, camera 1.
std::vector<DemoRecording> DemoRecordingPlan();

// Speaks `recording.text` into `folder`/YYYYMMDD-HHMMSS.wav (tools' output and scratch
// files in `workFolder`) and fills `path` and `seconds`. false with a reason in *error.
bool MakeSpeechRecording(DemoRecording& recording, const std::string& folder,
                         const std::string& workFolder, std::string* error);
