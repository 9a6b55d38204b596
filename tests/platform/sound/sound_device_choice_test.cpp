/*
 * Checks how a text becomes a sound device choice, given directly to the parser or taken from the
 * environment. Both tests walk a table and compare whole choices, so a row fails if any compared
 * part differs. The parser's error string is tested together with its result: it stays empty on
 * success and names the accepted forms or the fault on refusal. The second test changes variables
 * of the whole process, so its steps depend on their order: set or unset, read, and unset at the
 * end.
 */
#include "platform/sound/sound_device_choice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

namespace {

constexpr auto kOut = SoundDirection::kOutput;
constexpr auto kIn = SoundDirection::kCapture;

// Accepted rows carry "" as errorPart because only the text of a refusal is searched for it.
struct ParseCase {
    SoundDirection direction;
    const char* text;
    std::optional<SoundDeviceChoice> parsed;  // nullopt: refused
    const char* errorPart;                    // a part of the refusal's text
};

TEST(SoundDeviceChoice, ParsesEveryFormOfItsDirectionAndRefusesTheRestSayingWhatIsAccepted) {
    const ParseCase cases[] = {
        {kOut, "default", SoundDeviceChoice{}, ""},
        {kIn, "default", SoundDeviceChoice{}, ""},
        {kOut, "alsa:hw:1,0", SoundDeviceChoice{SoundDeviceKind::kAlsa, "hw:1,0", 0.0}, ""},
        {kIn, "alsa:plughw:0", SoundDeviceChoice{SoundDeviceKind::kAlsa, "plughw:0", 0.0}, ""},
        {kOut, "null", SoundDeviceChoice::Null(), ""},
        {kOut, "wav:/tmp/a b.wav", SoundDeviceChoice::Wav("/tmp/a b.wav"), ""},
        {kIn, "wav:in.wav", SoundDeviceChoice::Wav("in.wav"), ""},
        {kIn, "silence", SoundDeviceChoice::Silence(), ""},
        {kIn, "tone:440", SoundDeviceChoice::Tone(440), ""},
        {kIn, "tone:1000.5", SoundDeviceChoice::Tone(1000.5), ""},
        {kOut, "", std::nullopt, "default, alsa:NAME, null or wav:PATH"},
        {kOut, "none", std::nullopt, "\"none\" names no sound device"},
        {kOut, "silence", std::nullopt, "an output device is"},
        {kOut, "tone:440", std::nullopt, "an output device is"},
        {kIn, "null", std::nullopt, "default, alsa:NAME, silence, tone:HZ or wav:PATH"},
        {kIn, "Default", std::nullopt, "names no sound device"},
        {kOut, "alsa:", std::nullopt, "alsa:NAME"},
        {kIn, "wav:", std::nullopt, "wav:PATH"},
        {kIn, "tone:", std::nullopt, "is not a tone"},
        {kIn, "tone:0", std::nullopt, "above 0"},
        {kIn, "tone:-5", std::nullopt, "above 0"},
        {kIn, "tone:440Hz", std::nullopt, "is not a tone"},
        {kIn, "tone:inf", std::nullopt, "is not a tone"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh string for each row, so that an empty error after success belongs to this call.
        std::string error;
        const auto parsed = ParseSoundDeviceChoice(c.direction, c.text, &error);
        // Two optionals are equal when both are empty or both hold equal choices, so a wrong
        // refusal and a wrong acceptance both fail here.
        EXPECT_EQ(parsed, c.parsed);
        if (parsed) {
            // The text the tools show is the one the user gave.
            EXPECT_EQ(parsed->Text(), c.text);
            EXPECT_EQ(error, "");
        } else {
            // The branch follows the parser's answer, not the row. If an accepted row is refused,
            // its "" is found at position 0 and the comparison above is what fails.
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        }
    }
}

// The one test of the environment's default: the control reads it once, when created.
TEST(SoundDeviceChoice, TheEnvironmentNamesTheDefaultAndAnUnknownTextStaysAnUnusableChoice) {
    // Null and "" are different inputs, a missing variable and an empty one, yet both must give
    // the default choice.
    struct Case {
        const char* out;  // null: unset
        const char* in;
        SoundDeviceChoice output;
        SoundDeviceChoice capture;
    };
    // In the last row "null" is unusable for capture although the output accepts it: the direction
    // decides, and the choice keeps the text it was given.
    const Case cases[] = {
        {nullptr, nullptr, SoundDeviceChoice{}, SoundDeviceChoice{}},
        {"", "", SoundDeviceChoice{}, SoundDeviceChoice{}},
        {"null", "tone:440", SoundDeviceChoice::Null(), SoundDeviceChoice::Tone(440)},
        {"wav:/tmp/o.wav", "silence", SoundDeviceChoice::Wav("/tmp/o.wav"),
         SoundDeviceChoice::Silence()},
        {"speaker", "null", SoundDeviceChoice{SoundDeviceKind::kInvalid, "speaker", 0.0},
         SoundDeviceChoice{SoundDeviceKind::kInvalid, "null", 0.0}},
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, hence the "(unset)" replacements.
        SCOPED_TRACE(std::string(c.out ? c.out : "(unset)") + " " + (c.in ? c.in : "(unset)"));
        if (c.out != nullptr) {
            // The 1 lets setenv overwrite the value left by the previous row.
            setenv("TARVO_AUDIO_OUT", c.out, 1);
        } else {
            unsetenv("TARVO_AUDIO_OUT");
        }
        if (c.in != nullptr) {
            setenv("TARVO_AUDIO_IN", c.in, 1);
        } else {
            unsetenv("TARVO_AUDIO_IN");
        }
        EXPECT_EQ(SoundDeviceChoiceFromEnvironment(kOut), c.output);
        EXPECT_EQ(SoundDeviceChoiceFromEnvironment(kIn), c.capture);
    }
    // Leaves no value of the last row behind for tests that run later in the same process.
    unsetenv("TARVO_AUDIO_OUT");
    unsetenv("TARVO_AUDIO_IN");
}

}  // namespace
