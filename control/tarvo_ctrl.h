#pragma once
// CTarvoCtrl, the control a host embeds: the scriptable interface _DHQMAudio, the events of
// _DHQMAudioEvents, the notification table of its window, and everything the control owns:
// the capture engine, two playback engines, the HQM link and the talk-back link, the
// meters, the writer thread and the flags that steer stopping and events.
//
// Threads: the host's thread creates the control, calls every method, pumps its window (so
// runs every notification handler) and destroys it. The links' threads (HQM command and
// data, talk-back) keep to their links and report through callables that post
// notifications (control/link_reports.cpp maps each report); the talk-back thread also
// counts into twoWayMeter. The writer thread alone fires an event itself.
// Locks: the meters, the HQM link and the talk-back link each keep their own (see their
// headers); none is held across a socket call. The flags that worker threads poll are
// atomic; the others belong to the host's thread.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/data_rate_meter.h"
#include "common/system_time.h"
#include "control/link_reports.h"
#include "hqm/hqm_link.h"
#include "platform/com/ole_control.h"
#include "platform/net/winsock.h"
#include "platform/thread/event.h"
#include "platform/thread/mutex.h"
#include "platform/thread/worker_thread.h"
#include "playback/audio_player.h"
#include "talkback/audio_capture.h"
#include "talkback/talkback_link.h"
#include "tarvo/hqm_audio.h"

class CTarvoCtrl : public COleControl, public _DHQMAudio {
  public:
    CTarvoCtrl();
    ~CTarvoCtrl() override;

    // IUnknown and IDispatch, once for both of the control's dispatch bases.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, const CTypeInfo** info) override;
    HRESULT GetIDsOfNames(const char* name, DISPID* dispid) override;
    HRESULT Invoke(DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   UINT* argError) override;

    // _DHQMAudio.
    std::string GetIPAddress() override;
    void SetIPAddress(const char* value) override;
    std::string GetUserName() override;
    void SetUserName(const char* value) override;
    std::string GetPasswd() override;
    void SetPasswd(const char* value) override;
    std::string GetCmdPort() override;
    void SetCmdPort(const char* value) override;
    std::string GetdataPort() override;
    void SetdataPort(const char* value) override;

    BOOL AudioStop() override;
    BOOL AudioPlay(const char* czIPAddress, const char* czUserName, const char* czPasswd,
                   const char* czDataPort, const char* czCmdPort, const char* czCamNum) override;
    void AudioRec() override;
    void AudioRecStop() override;
    BOOL ConnectToAudioServer(const char* czIPAddress, const char* czUserName,
                              const char* czPassword, const char* czCommandPort,
                              const char* czDataPort) override;
    void SetAudioSave(BOOL bSave) override;
    void SetAudioCompressType(SHORT nType) override;
    void GetAudioPlayingTime(SYSTEMTIME* tmStartTime, SYSTEMTIME* tmEndTime) override;
    void GetAudioInfo(BYTE* lpData, DWORD* dwSize, SYSTEMTIME* stStart, SYSTEMTIME* stEnd) override;
    void ReleaseData(SHORT* lpData) override;
    BOOL DisconnectToAudioSrv() override;
    BOOL WriteToAudioFile(const char* czFileName) override;
    BOOL MergeAudioVideoToAVIFile(const char* czAVIFileName) override;
    void StopWrtingAudioFile() override;
    BOOL SetAudioPlayVolume(LONG nVolume) override;
    float GetOneWayDataRate() override;
    float GetTwoWayDataRate() override;
    float ResetDataRate() override;
    LONG SetSVRVer(LONG lSVR) override;
    LONG HQMDisconnect() override;
    LONG HQMConnect(const char* IPAddress, const char* UserName, const char* Passwd,
                    LONG dataPort) override;
    BOOL SyncTime(const char* Time) override;
    LONG GetHQMAudioCount() override;
    std::string GetHQMAudioStartTime(LONG iFileIndex) override;
    std::string GetHQMAudioEndTime(LONG iFileIndex) override;
    LONG HQMPlay(const char* Date, const char* StartTime, const char* EndTime, SHORT CamNum,
                 LONG Index, LONG Reserve) override;
    std::string GetHQMAudioTime() override;
    LONG SetQHMAudio(LONG lReserve1, LONG lReserver2, const char* Reserver3,
                     const char* Reserver4) override;
    void AboutBox() override;
    BOOL SetHQMAudioVolume(LONG nVolume) override;
    BOOL WriteHQMAudioToFile(const char* czFileName) override;
    void StopWritingHQMAudioFile() override;
    void GetHQMAudioPlayingTime(SYSTEMTIME* tmStartTime, SYSTEMTIME* tmEndTime) override;

    // Runs StopAll once (unless the destructor or an earlier destruction did), then lets
    // the window go.
    BOOL DestroyWindow() override;

    // IPersist: CLSID_TarvoCtrl.
    HRESULT GetClassID(CLSID* clsid) override;

    // The sound devices the engines open: the speaker of both playback engines and the
    // microphone of talk-back. Until the host sets them, the devices TARVO_AUDIO_OUT and
    // TARVO_AUDIO_IN named when the control was created. Host's thread; a device already
    // open stays open, the choice applies from its next opening.
    void SetOutputDevice(const SoundDeviceChoice& device);
    void SetCaptureDevice(const SoundDeviceChoice& device);
    const SoundDeviceChoice& OutputDevice() const { return outputDevice; }
    const SoundDeviceChoice& CaptureDevice() const { return captureDevice; }

    // Posts a notification to the control's window; harmless once the window is gone.
    // Any thread.
    BOOL PostNotification(UINT code);

    // The full stop routine: talk-back, the HQM link, both engines and the writer thread.
    // Host's thread only: it waits for the worker threads. Its two callers, DestroyWindow
    // and the destructor, run there, since the window belongs to the host's thread and no
    // worker thread holds a reference to the control (a host must not release its last
    // reference from an event fired on the writer thread).
    void StopAll();

    void ResetOneWayMeter();
    void ResetTwoWayMeter();

    // Ends the writer thread, which fires FinishWritingAudioFile(FALSE) unless the merge
    // it waited for had finished. Host's thread.
    void StopWriterThread();
    // The same for the writer thread of remote playback's saving.
    void StopHQMWriterThread();

    // Events of _DHQMAudioEvents. FireHQMEvent looks Reserve1 up for the seven known
    // EventIDs and fires nothing for any other.
    void FireHQMEvent(LONG eventId);
    void FireOnPlayDisconnectFromServer();
    void FireRecDisconnectFromServer();
    void FireTooManyUserLogin(SHORT nUserCount);
    void FireCannotConnectToServer();
    void FireCannotConnectBackToAudioServer();
    void FireTooManyUserInBackAudioServer(LONG nCount);
    void FireRecDeviceFail();
    void FireFinishWritingAudioFile(BOOL bFinish);
    void FireUpdateAudioPlayTime(SYSTEMTIME* pStartTime, SYSTEMTIME* pEndTime);

    // ---- Members, in the order they are built. ----

    // Property texts; nothing in the control reads them.
    std::string ipAddressText;
    std::string userNameText;
    std::string passwordText;
    std::string cmdPortText;
    std::string dataPortText;

    // The host's sound device choices (host's thread; the engines hold copies).
    SoundDeviceChoice outputDevice;
    SoundDeviceChoice captureDevice;

    CAudioCapture captureEngine;
    // The engine of the host's volume, saving, file and playing-time methods.
    CAudioPlayer primaryEngine;

    // Settings.
    std::atomic<LONG> serverVersion{6100};
    LONG compressType = 5;
    BOOL saveEnabled = FALSE;
    // HQMPlay serves a request only when its Reserve equals this (TARVO_HQM_ACCESS).
    LONG hqmAccess = 7000;

    // The engine of HQM remote playback: only the HQM data thread feeds and starts it.
    CAudioPlayer hqmEngine;
    // The HQM link: its threads feed hqmEngine and report by posting notifications.
    HQMLink hqmLink;

    // Data-rate meters: nothing in the system counts one-way bytes; the talk-back thread
    // counts what it sent into the two-way meter.
    BOOL oneWayActive = FALSE;
    CDataRateMeter oneWayMeter;
    CDataRateMeter twoWayMeter;

    // The talk-back link: its thread drives captureEngine, reports by posting
    // notifications and counts what it sent into twoWayMeter. Its server is filled from
    // IPAddress and dataPort when message 106 is handled.
    TalkbackLink talkbackLink;

    // File writing. The writer thread waits for primaryEngine's mergeDoneEvent or for
    // writerCancelEvent (auto reset), which a new WriteToAudioFile or StopAll sets.
    CWinThread* writerThread = nullptr;
    std::atomic<BOOL> writeFinished{FALSE};
    CEvent writerCancelEvent{FALSE, FALSE};
    // The same three for hqmEngine's saving (WriteHQMAudioToFile).
    CWinThread* hqmWriterThread = nullptr;
    std::atomic<BOOL> hqmWriteFinished{FALSE};
    CEvent hqmWriterCancelEvent{FALSE, FALSE};

    // The order of HQMEvent 12 (and a 13 behind it) after the play reply's 10 or 11: the
    // data thread may find playback started before the command thread's reply is handled.
    // HQMPlay sets playReplyAwaited; while it is set the started and end events wait in
    // heldHQMEvents. Host's (window) thread only.
    BOOL playReplyAwaited = FALSE;
    std::vector<HQMEventId> heldHQMEvents;

    // Event state.
    BYTE stopRequested = 0;
    BYTE talkbackStopRequested = 0;
    SHORT loginUserCount = 0;
    SYSTEMTIME playTimeStart = {};
    SYSTEMTIME playTimeEnd = {};

    BOOL teardownDone = FALSE;
    // Whether the constructor's WSAStartup succeeded, so the destructor balances it.
    BOOL socketLayerStarted = FALSE;

  protected:
    const CTypeInfo& GetDispatchTypeInfo() const override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // Persistence: the version stamp 0x00010000 and the platform's standard items (the
    // extent). The five property strings are not saved.
    void DoPropExchange(CPropExchange* pPX) override;
    // One page, CTarvoPropPage.
    const CLSID* GetPropPageIDs(ULONG& count) override;
    // String resource 1, "HQMAudio Control".
    std::string GetUserTypeName() override;
    DWORD GetControlMiscStatus() override;

  private:
    // Property change hook of all five properties.
    void OnPropertyChanged();
    // Whether a thread slot is taken or a socket open, as after work started once StopAll
    // had run.
    BOOL WorkRemains() const;

    // Notification handlers (host's thread).
    // The HQM link's notifications: each fires the HQMEvent its table row names, in the
    // order HQMEvent 12 must keep (see playReplyAwaited).
    void OnHQMNotification(const HQMReportRow& row);
    // Forgets the play reply awaited and drops the events held for it.
    void DropHeldHQMEvents();
    void OnUpdatePlayTime();
    void OnAudioStopRequest();
    void OnReserved();
    void OnStartTalkback();
    void OnRecDisconnect();
    void OnCannotConnect();
    void OnTooManyUsers();
    void OnPlayDisconnect();
    void OnRecDeviceFail();
    void OnTalkbackStop();
    void OnTalkbackCannotConnect();
    void OnTalkbackSendFailed();
    void OnTalkbackTooManyUsers();
    void OnOneWayStop();
};
