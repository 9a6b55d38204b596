#pragma once
// The EventID values of the HQMEvent event and their meaning in words. These seven are the
// only values the control fires; the notification table in control/ maps each link outcome
// to one of them. After HQMConnect and HQMPlay a host sees 11 (or 10), then 12, then 13 for
// a play that works; 2 or 9 when the link cannot be had; 14 when the sound device that
// remote playback plays to does not open. 2, 9, 10, 13 and 14 each end what the play request
// will bring (HQMEventEndsPlay): a host waiting for a play stops on any of them, not only on
// 13.
//
// 14 comes once per connection, right after the data login (before or after 11): the device
// the control was given (SetOutputDevice, TarvoSetSoundDevices, `tarvo host --audio-out`, or
// TARVO_AUDIO_OUT) could not be opened: no sound card, a device name that does not exist, a
// device another program holds, a WAV file that cannot be written. The link still receives
// the audio (12 and 13 may follow), but nothing of it is heard or saved; end it with
// HQMDisconnect, choose another device, and HQMConnect again. Why the device failed goes to
// the debug output ("Sound: cannot open the ALSA output device ...").

enum HQMEventId : long {
    kHQMEventLinkFailed = 2,             // the HQM link failed or was lost (Reserve1 0)
    kHQMEventTooManyUsers = 9,           // the server refused the login: Reserve1 users logged in
    kHQMEventNoRecordings = 10,          // a play reply listed no recordings
    kHQMEventRecordingList = 11,         // a play reply listed Reserve1 recordings
    kHQMEventPlaybackStarted = 12,       // remote playback started on the speaker
    kHQMEventEndOfData = 13,             // the server sent the end of the requested audio
    kHQMEventPlaybackDeviceFailed = 14,  // the sound device of remote playback did not open
};

// The EventID in words ("recording list"), for logs and tools; nullptr for any other value.
inline const char* HQMEventName(long eventId) {
    switch (eventId) {
        case kHQMEventLinkFailed:
            return "link failure";
        case kHQMEventTooManyUsers:
            return "too many users";
        case kHQMEventNoRecordings:
            return "no recordings";
        case kHQMEventRecordingList:
            return "recording list";
        case kHQMEventPlaybackStarted:
            return "playback started";
        case kHQMEventEndOfData:
            return "end of data";
        case kHQMEventPlaybackDeviceFailed:
            return "playback device failure";
        default:
            return nullptr;
    }
}

// True for the events after which the play request brings nothing more to hear: a failure
// (2, 9, 14), no recordings (10) or the end of data (13).
inline bool HQMEventEndsPlay(long eventId) {
    return eventId == kHQMEventLinkFailed || eventId == kHQMEventTooManyUsers ||
           eventId == kHQMEventNoRecordings || eventId == kHQMEventEndOfData ||
           eventId == kHQMEventPlaybackDeviceFailed;
}
