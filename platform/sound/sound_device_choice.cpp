/*
 * Turns the text that names a sound device into a SoundDeviceChoice and back. The parser tries the
 * forms one by one, with the direction deciding whether null, silence and tone are allowed, and
 * every refusal goes through one helper that fills in the error sentence. The environment reader
 * uses the same parser but keeps a refused text as a kInvalid choice. Nothing here opens a device
 * or checks that one exists.
 */
#include "platform/sound/sound_device_choice.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

const char* AcceptedTexts(SoundDirection direction) {
    return direction == SoundDirection::kOutput
               ? "an output device is default, alsa:NAME, null or wav:PATH"
               : "a capture device is default, alsa:NAME, silence, tone:HZ or wav:PATH";
}

// The text after `prefix` when `text` begins with it.
std::optional<std::string_view> After(std::string_view text, std::string_view prefix) {
    // substr shortens its count to what the text holds, so a text shorter than the prefix compares
    // unequal.
    if (text.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    return text.substr(prefix.size());
}

std::optional<double> ParseHertz(std::string_view text) {
    // strtod needs a terminating null, which a string_view does not promise.
    const std::string digits(text);
    char* end = nullptr;
    const double hertz = std::strtod(digits.c_str(), &end);
    // The end check refuses trailing text such as "440Hz"; isfinite refuses "inf", "nan" and an
    // overflow such as "1e999".
    if (digits.empty() || *end != '\0' || !std::isfinite(hertz) || hertz <= 0.0) {
        return std::nullopt;
    }
    return hertz;
}

std::optional<SoundDeviceChoice> Refuse(std::string* error, std::string why) {
    // A null error is allowed: the caller then learns only that the text was refused.
    if (error != nullptr) {
        *error = std::move(why);
    }
    return std::nullopt;
}

}  // namespace

std::string SoundDeviceChoice::Text() const {
    switch (kind) {
        case SoundDeviceKind::kDefault:
            return "default";
        case SoundDeviceKind::kAlsa:
            return "alsa:" + argument;
        case SoundDeviceKind::kNull:
            return "null";
        case SoundDeviceKind::kWav:
            return "wav:" + argument;
        case SoundDeviceKind::kSilence:
            return "silence";
        case SoundDeviceKind::kTone: {
            char text[64];
            // %g drops trailing zeros, so 440.0 becomes "tone:440".
            std::snprintf(text, sizeof text, "tone:%g", hertz);
            return text;
        }
        // ParseSoundDeviceChoice does not accept this text, since a page choice also needs its
        // link, which no text can carry.
        case SoundDeviceKind::kPage:
            return "page";
        case SoundDeviceKind::kInvalid:
            return argument;
    }
    // Reached only when kind holds a value outside the enumeration.
    return argument;
}

std::optional<SoundDeviceChoice> ParseSoundDeviceChoice(SoundDirection direction,
                                                        std::string_view text, std::string* error) {
    const bool output = direction == SoundDirection::kOutput;
    const std::string quoted = "\"" + std::string(text) + "\"";
    if (text == "default") {
        return SoundDeviceChoice{};
    }
    if (const auto name = After(text, "alsa:")) {
        if (name->empty()) {
            return Refuse(error, "alsa: needs the name of an ALSA device (alsa:NAME)");
        }
        return SoundDeviceChoice{SoundDeviceKind::kAlsa, std::string(*name), 0.0};
    }
    if (const auto path = After(text, "wav:")) {
        if (path->empty()) {
            return Refuse(error, "wav: needs the path of a WAV file (wav:PATH)");
        }
        return SoundDeviceChoice::Wav(std::string(*path));
    }
    if (output && text == "null") {
        return SoundDeviceChoice::Null();
    }
    if (!output && text == "silence") {
        return SoundDeviceChoice::Silence();
    }
    // For output a tone text skips this branch and ends in the general refusal below, which lists
    // what that direction accepts.
    if (const auto hertzText = After(text, "tone:"); !output && hertzText) {
        const auto hertz = ParseHertz(*hertzText);
        if (!hertz) {
            return Refuse(error, quoted + " is not a tone: tone:HZ wants a frequency above 0");
        }
        return SoundDeviceChoice::Tone(*hertz);
    }
    return Refuse(error, quoted + " names no sound device: " + AcceptedTexts(direction));
}

SoundDeviceChoice SoundDeviceChoiceFromEnvironment(SoundDirection direction) {
    const char* variable =
        direction == SoundDirection::kOutput ? "TARVO_AUDIO_OUT" : "TARVO_AUDIO_IN";
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') {
        return SoundDeviceChoice{};
    }
    // The error sentence is not asked for here. A refused value becomes kInvalid instead of
    // falling back to the default device, so a misspelt name is not mistaken for an unset
    // variable; Text() gives it back unchanged.
    auto choice = ParseSoundDeviceChoice(direction, value, nullptr);
    return choice ? *choice : SoundDeviceChoice{SoundDeviceKind::kInvalid, value, 0.0};
}
