#include <cstdlib>
#include <string>

#include "platform/debug/debug_output.h"
#include "platform/sound/sound_stream.h"

namespace {

bool TakePrefix(std::string& text, const char* prefix) {
    const std::string head(prefix);
    if (text.compare(0, head.size(), head) != 0) {
        return false;
    }
    text.erase(0, head.size());
    return true;
}

}  // namespace

std::unique_ptr<CSoundStream> OpenSoundStream(SoundDirection direction, HRESULT* result) {
    const bool output = direction == SoundDirection::kOutput;
    const char* variable = output ? "TARVO_AUDIO_OUT" : "TARVO_AUDIO_IN";
    const char* value = std::getenv(variable);
    const std::string chosen = value != nullptr && *value != '\0' ? value : "default";
    std::string argument = chosen;
    *result = DS_OK;
    if (chosen == "default") {
        return output ? OpenAlsaOutput("default", result) : OpenAlsaCapture("default", result);
    }
    if (TakePrefix(argument, "alsa:") && !argument.empty()) {
        return output ? OpenAlsaOutput(argument, result) : OpenAlsaCapture(argument, result);
    }
    argument = chosen;
    if (TakePrefix(argument, "wav:") && !argument.empty()) {
        return output ? OpenWavOutput(argument, result) : OpenWavCapture(argument, result);
    }
    argument = chosen;
    if (output && chosen == "null") {
        return OpenNullOutput(result);
    }
    if (!output && chosen == "silence") {
        return OpenSilenceCapture(result);
    }
    if (!output && TakePrefix(argument, "tone:")) {
        return OpenToneCapture(argument, result);
    }
    OutputDebugStringF("Sound: %s=\"%s\" names no sound device\n", variable, chosen.c_str());
    *result = DSERR_NODRIVER;
    return nullptr;
}
