/*
 * Checks a sound device option while the command line is parsed, then parses the same text again
 * for the device itself.
 */
#include "device_options.h"

void AddSoundDeviceOption(CLI::App* command, const std::string& name, std::string& text,
                          SoundDirection direction, const std::string& help) {
    command->add_option(name, text, help)
        ->check(CLI::Validator(
            [direction](const std::string& value) {
                // CLI11 takes an empty string from a validator as acceptance and other text as the
                // refusal.
                std::string error;
                return ParseSoundDeviceChoice(direction, value, &error) ? std::string() : error;
            },
            "SPEC"));
}

std::optional<SoundDeviceChoice> ChosenDevice(SoundDirection direction, const std::string& text) {
    return text.empty() ? std::nullopt : ParseSoundDeviceChoice(direction, text, nullptr);
}
