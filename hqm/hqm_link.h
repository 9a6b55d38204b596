#pragma once
// HQMLink: the HQM remote-playback link of one control. It owns the link's state (the
// command and data threads and sockets, the stop, play and sync signals with their request
// fields, the parsed greeting, the recording list) and feeds the engine it was given. Its
// threads report each outcome through the report callable; they never see the control.
//
// Threads: the owner's (host's) thread calls Connect, Disconnect, the requests and the
// queries; Connect and Disconnect wait for the old link's threads, the others return at
// once. The command thread (hqm/command_thread) and the data thread (hqm/data_thread) read
// and write the fields named for them below; the report callable runs on them.
// Locks: commandLock guards the play fields, syncTimeText, the greeting, recordingList and
// recordingCount; it is held only for short copies, never across a socket call. The flags
// and sockets the threads poll are atomic; the thread slots belong to the owner's thread.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "hqm/hqm_messages.h"
#include "platform/net/winsock.h"
#include "platform/thread/event.h"
#include "platform/thread/mutex.h"
#include "platform/thread/worker_thread.h"
#include "playback/audio_player.h"

// Every outcome the link reports; the control maps each to its notification.
enum class HQMLinkReport {
    kLinkFailed,       // a step of either connection failed, or a connection ended
                       // while the link was up (once per link: see Report)
    kTooManyUsers,     // the greeting refused the login (user count: GreetingUserCount)
    kNoRecordings,     // a play reply listed none
    kRecordingList,    // a play reply listed RecordingCount() recordings
    kPlaybackStarted,  // the engine started playing for the first time on this connection
    kEndOfData,        // the server sent the end of the requested audio
    kDeviceFailed,     // the engine's output device did not open (the link goes on)
};

using HQMReportFn = std::function<void(HQMLinkReport)>;

class HQMLink {
  public:
    // `serverVersion` is the owner's setting, read when a command thread starts; the link
    // runs only when it is above kOldServerVersion.
    HQMLink(CAudioPlayer& engine, const std::atomic<LONG>& serverVersion, HQMReportFn report);
    ~HQMLink();
    HQMLink(const HQMLink&) = delete;
    HQMLink& operator=(const HQMLink&) = delete;

    // Ends an old link first, then starts the command thread for `address`:`port`.
    void Connect(const char* address, const char* userName, const char* password, LONG port);
    // Drops the requests not yet served, closes the command connection, waits for the
    // command thread, closes the data connection, waits for the data thread and frees the
    // recording list (RecordingCount keeps its value). No time limit: the threads never wait
    // for the owner's thread, so they always end once woken.
    void Disconnect();
    // The newest arguments are served once (texts cut to their wire fields).
    void RequestPlay(const char* date, const char* startTime, const char* endTime, int16_t camera,
                     LONG index);
    void RequestSync(const char* time);

    LONG RecordingCount();
    std::string RecordingStartTime(LONG index);
    std::string RecordingEndTime(LONG index);
    // The user count of the last whole greeting (0 before any).
    LONG GreetingUserCount();
    // Whether a thread slot is taken or a socket open.
    BOOL WorkRemains() const;

    // ---- For the link's own threads. ----
    // kLinkFailed goes out once per Connect, whichever thread finds the failure first (a
    // server that vanished ends both connections).
    void Report(HQMLinkReport outcome);
    CAudioPlayer& engine;
    const std::atomic<LONG>& serverVersion;

    // Connect's arguments, written before the command thread starts.
    std::string address;
    std::string userName;
    std::string password;
    LONG port = 0;

    std::atomic<BOOL> running{FALSE};
    std::atomic<BOOL> failureReported{FALSE};  // kLinkFailed went out for this Connect
    CWinThread* commandThread = nullptr;
    CWinThread* dataThread = nullptr;  // started by the command thread
    std::atomic<SOCKET> commandSocket{INVALID_SOCKET};
    std::atomic<SOCKET> dataSocket{INVALID_SOCKET};
    // Manual-reset events that the command thread waits on.
    std::unique_ptr<CEvent> stopSignal;
    std::unique_ptr<CEvent> playSignal;
    std::unique_ptr<CEvent> syncSignal;

    CMutex commandLock;
    // The request fields, NUL-terminated within their wire sizes.
    char playDate[kHQMDateSize] TARVO_GUARDED_BY(commandLock) = {};
    char playStartTime[kHQMStartTimeSize] TARVO_GUARDED_BY(commandLock) = {};
    char playEndTime[kHQMEndTimeSize] TARVO_GUARDED_BY(commandLock) = {};
    LONG playIndex TARVO_GUARDED_BY(commandLock) = 0;
    int16_t playCamera TARVO_GUARDED_BY(commandLock) = 0;
    std::string syncTimeText TARVO_GUARDED_BY(commandLock);
    // The last whole greeting: the data thread reads its link fields and audio type.
    HQMGreeting greeting TARVO_GUARDED_BY(commandLock) = {};
    std::vector<BYTE> recordingList TARVO_GUARDED_BY(commandLock);  // empty when none is held
    LONG recordingCount TARVO_GUARDED_BY(commandLock) = 0;

  private:
    HQMReportFn report;
};
