/*
 * Supplies the demo's recordings: a fixed plan of dates, start times and sentences, each spoken by
 * espeak-ng and converted by sox. A plan entry has no path or length until MakeSpeechRecording has
 * succeeded for it.
 */
#include "demo_sample.h"

#include "demo_process.h"
#include "demo_wav_stats.h"

namespace {

// Each tool gets this long; either takes well under a second for a sentence.
constexpr int kToolSeconds = 20;

}  // namespace

std::vector<DemoRecording> DemoRecordingPlan() {
    return {
        {"20240229", "101500",
         "Camera one, ten fifteen. This is a recording of real speech, played back by Tarvo.", "",
         0.0},
        {"20240229", "103000", "Camera one, ten thirty. A second recording, listed but not played.",
         "", 0.0},
    };
}

bool MakeSpeechRecording(DemoRecording& recording, const std::string& folder,
                         const std::string& workFolder, std::string* error) {
    // Date and start time name the files, so two recordings need different starts to keep both.
    const std::string name = recording.date + "-" + recording.start;
    const std::string spoken = workFolder + "/" + name + "-espeak.wav";
    const std::string path = folder + "/" + name + ".wav";
    std::string output;
    if (!RunTool({"espeak-ng", "-w", spoken, recording.text}, kToolSeconds,
                 workFolder + "/espeak-ng.log", &output)) {
        *error = output;
        return false;
    }
    // espeak-ng speaks at 22050 Hz; the system's PCM format is 8000 Hz mono 16-bit.
    if (!RunTool({"sox", "-q", spoken, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer",
                  path},
                 kToolSeconds, workFolder + "/sox.log", &output)) {
        *error = output;
        return false;
    }
    WavSamples wav;
    if (!ReadWavSamples(path, &wav, error)) {
        return false;
    }
    // A tool can exit with 0 and still leave no samples, so the result itself is checked.
    if (wav.sampleRate != 8000 || wav.samples.empty()) {
        *error = "sox made no 8000 Hz audio of \"" + recording.text + "\"";
        return false;
    }
    // Filled in last, so a failure leaves the recording unchanged. The length is measured because
    // it depends on how the sentence was spoken; PlayStep derives its deadline from it.
    recording.path = path;
    recording.seconds = MeasureWav(wav).seconds;
    return true;
}
