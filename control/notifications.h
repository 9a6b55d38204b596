#pragma once
// The notification codes: private messages that worker threads post to the control's
// window (both parameters 0) and that its window turns into work and events on the host's
// thread. A thread stores whatever the event needs before it posts. The HQM link's codes
// (119 to 124, 670) come from the link-report table (control/link_reports.cpp).

#include "platform/win_types.h"

enum : UINT {
    NOTIFY_UPDATE_PLAY_TIME = 101,         // fires UpdateAudioPlayTime
    NOTIFY_AUDIO_STOP = 103,               // stops primaryEngine, resets the one-way meter
    NOTIFY_RESERVED_104 = 104,             // does nothing
    NOTIFY_RESERVED_105 = 105,             // does nothing
    NOTIFY_TALKBACK_START = 106,           // (re)starts the talk-back thread
    NOTIFY_REC_DISCONNECT = 107,           // AudioRecStop, then RecDisconnectFromServer
    NOTIFY_CANNOT_CONNECT = 109,           // CannotConnectToServer
    NOTIFY_TOO_MANY_USERS = 110,           // TooManyUserLogin(loginUserCount)
    NOTIFY_PLAY_DISCONNECT = 111,          // OnPlayDisconnectFromServer
    NOTIFY_REC_DEVICE_FAIL = 113,          // message box, RecDeviceFail, CannotConnectBack...
    NOTIFY_TALKBACK_STOP = 114,            // stops capture and talk-back, resets the meter
    NOTIFY_TALKBACK_CANNOT_CONNECT = 115,  // CannotConnectBackToAudioServer
    NOTIFY_TALKBACK_SEND_FAILED = 116,     // RecDisconnectFromServer
    NOTIFY_TALKBACK_TOO_MANY_USERS = 117,  // TooManyUserInBackAudioServer(talkbackUserCount)
    NOTIFY_ONE_WAY_STOP = 118,             // clears oneWayActive, posts 103
    NOTIFY_HQM_FAILED = 119,               // HQMEvent 2
    NOTIFY_HQM_TOO_MANY_USERS = 120,       // HQMEvent 9 (greeting's user count)
    NOTIFY_HQM_NO_RECORDINGS = 121,        // HQMEvent 10
    NOTIFY_HQM_RECORDINGS = 122,           // HQMEvent 11 (recordingCount)
    NOTIFY_HQM_PLAYBACK_STARTED = 123,     // HQMEvent 12
    NOTIFY_HQM_DEVICE_FAILED = 124,        // HQMEvent 14: hqmEngine's device did not open
    NOTIFY_HQM_END_OF_DATA = 670,          // HQMEvent 13
};
