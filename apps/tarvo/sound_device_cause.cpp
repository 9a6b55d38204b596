/*
 * Turns a failed sound device into a short cause for an error line. Two paths meet in one text
 * guarded by a mutex: NoteSoundDebugText stores the latest ALSA open failure, and
 * SoundDeviceFailureCause later takes the bracketed answer out of it. The text has to be noted
 * before the cause is asked for; otherwise a general sentence stands in for ALSA's answer.
 */
#include "sound_device_cause.h"

#include <dirent.h>

#include <mutex>

namespace {

struct LastSoundText {
    std::mutex lock;
    std::string text;  // guarded by lock
};

// A function-local static is built on first use, and its construction is thread-safe, so whichever
// thread notes a text first can do so.
LastSoundText& Last() {
    static LastSoundText last;
    return last;
}

// True when /dev/snd holds an ALSA PCM node for `direction` (pcmC0D0p plays, ...c captures).
bool AnyPcmNode(SoundDirection direction) {
    DIR* folder = ::opendir("/dev/snd");
    if (folder == nullptr) {
        return false;
    }
    const char wanted = direction == SoundDirection::kOutput ? 'p' : 'c';
    bool found = false;
    while (const dirent* entry = ::readdir(folder)) {
        // The entry's name is copied before the next readdir call, which may overwrite the entry.
        const std::string name = entry->d_name;
        found = found || (name.rfind("pcmC", 0) == 0 && name.back() == wanted);
    }
    ::closedir(folder);
    return found;
}

// ALSA's answer from "Sound: cannot open the ALSA output device NAME (ANSWER)\n".
std::string AlsaAnswer() {
    std::lock_guard guard(Last().lock);
    const std::string& text = Last().text;
    // Searching from the end skips brackets in the device name: "... device hw:0 (Device or
    // resource busy)\n" gives "Device or resource busy".
    const size_t open = text.rfind('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return "";
    }
    return text.substr(open + 1, close - open - 1);
}

}  // namespace

void NoteSoundDebugText(std::string_view text) {
    if (text.rfind("Sound: cannot open the ALSA ", 0) == 0) {
        std::lock_guard guard(Last().lock);
        Last().text = std::string(text);
    }
}

std::string SoundDeviceFailureCause(SoundDirection direction, const SoundDeviceChoice& device) {
    const bool output = direction == SoundDirection::kOutput;
    switch (device.kind) {
        case SoundDeviceKind::kDefault:
        case SoundDeviceKind::kAlsa: {
            // Without a PCM node for this direction a stored ALSA answer adds nothing, so the
            // missing hardware is named first.
            if (!AnyPcmNode(direction)) {
                return output ? "no sound card" : "no microphone";
            }
            const std::string answer = AlsaAnswer();
            return answer.empty() ? "it is missing or another program holds it" : answer;
        }
        case SoundDeviceKind::kWav:
            return output ? "cannot write " + device.argument : "cannot read " + device.argument;
        case SoundDeviceKind::kInvalid: {
            // "\"bogus\" names no sound device: ..." said of the text already quoted.
            std::string why;
            ParseSoundDeviceChoice(direction, device.argument, &why);
            const std::string quoted = "\"" + device.argument + "\" ";
            return why.rfind(quoted, 0) == 0 ? "it " + why.substr(quoted.size()) : why;
        }
        case SoundDeviceKind::kNull:
        case SoundDeviceKind::kSilence:
        case SoundDeviceKind::kTone:
        case SoundDeviceKind::kPage:
            break;
    }
    return "the device did not open";
}
