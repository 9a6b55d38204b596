#pragma once
// SoundDeviceChoice: which backend a sound device opens, as a value the host gives (the
// control holds one for output and one for capture and hands them to its engines). Parsed
// from the texts that `tarvo host --audio-out/--audio-in` and TARVO_AUDIO_OUT/TARVO_AUDIO_IN
// take:
//   output:  default | alsa:NAME | null | wav:PATH
//   capture: default | alsa:NAME | silence | tone:HZ | wav:PATH
// and, given only by a host that carries audio to a web page (the web bridge), `page`: the
// link that carries its frames is held beside `argument`.
// Example: "alsa:hw:1,0" is {kAlsa, "hw:1,0"}; "tone:440" is {kTone, hertz 440}; "speaker"
// is refused with the list above.
//
// A plain value: copy it freely; it is read by whichever thread opens the device. The one
// function that turns a choice into a backend is OpenSoundStream (sound_stream_factory.cpp).
// The compiler's -Wswitch points at every switch still missing a kind.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class CPageAudioLink;

enum class SoundDirection { kOutput, kCapture };

enum class SoundDeviceKind {
    kDefault,  // ALSA's default device
    kAlsa,     // the ALSA device `argument` names
    kNull,     // output: plays in real time and discards
    kWav,      // output: plays in real time into the WAV file `argument`; capture: reads it
    kSilence,  // capture: zero samples in real time
    kTone,     // capture: a sine wave of `hertz` in real time
    kPage,     // output and capture: the web page at the other end of `page`
    kInvalid,  // `argument` names no device (an environment's value): every open fails
};

struct SoundDeviceChoice {
    SoundDeviceKind kind = SoundDeviceKind::kDefault;
    // kAlsa: the ALSA device name; kWav: the file's path; kInvalid: the refused text.
    std::string argument;
    double hertz = 0.0;                              // kTone: above 0
    std::shared_ptr<CPageAudioLink> page = nullptr;  // kPage: never null

    static SoundDeviceChoice Null() { return {SoundDeviceKind::kNull, {}, 0.0}; }
    static SoundDeviceChoice Silence() { return {SoundDeviceKind::kSilence, {}, 0.0}; }
    static SoundDeviceChoice Tone(double hertz) { return {SoundDeviceKind::kTone, {}, hertz}; }
    static SoundDeviceChoice Wav(std::string path) {
        return {SoundDeviceKind::kWav, std::move(path), 0.0};
    }
    static SoundDeviceChoice Page(std::shared_ptr<CPageAudioLink> link) {
        return {SoundDeviceKind::kPage, {}, 0.0, std::move(link)};
    }

    // The text it was parsed from, in the form above ("tone:440", "wav:/tmp/a.wav"); the
    // refused text itself for kInvalid.
    std::string Text() const;

    friend bool operator==(const SoundDeviceChoice&, const SoundDeviceChoice&) = default;
};

// The choice `text` names for `direction`; nullopt, with a sentence saying why and what is
// accepted in *error, when it names none (an empty text, "alsa:" without a name, "null" for
// capture, "tone:0").
std::optional<SoundDeviceChoice> ParseSoundDeviceChoice(SoundDirection direction,
                                                        std::string_view text, std::string* error);

// TARVO_AUDIO_OUT (output) or TARVO_AUDIO_IN (capture) as a choice: kDefault when it is unset
// or empty, kInvalid (holding the text) when it names no device. Reads the environment:
// call it where no other thread may be changing it (the control calls it once, when created).
SoundDeviceChoice SoundDeviceChoiceFromEnvironment(SoundDirection direction);
