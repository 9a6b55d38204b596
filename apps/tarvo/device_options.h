#pragma once
// The --audio-out and --audio-in options of the commands that host controls for a script
// (tarvo host, tarvo web): checked when the command line is read, turned into the control's
// device choice when it runs.

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "platform/sound/sound_device_choice.h"

// Adds `name` (e.g. "--audio-out") bound to `text`; a text that names no device of
// `direction` is refused with the parser's reason and the accepted forms.
void AddSoundDeviceOption(CLI::App* command, const std::string& name, std::string& text,
                          SoundDirection direction, const std::string& help);

// The device an option's `text` names; an empty text (the option not given) names none.
std::optional<SoundDeviceChoice> ChosenDevice(SoundDirection direction, const std::string& text);
