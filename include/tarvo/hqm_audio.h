#pragma once
// The control's scripting interface, _DHQMAudio, for hosts written in C++: the same members
// that script hosts reach by DISPID or name through IDispatch, as typed functions. Obtain
// it with QueryInterface(IID__DHQMAudio) on the control, and call it on the thread that
// created the control (the thread that pumps its window).
//
// Texts are 8-bit strings; a null text counts as empty. Text results are new strings that
// the caller owns. Time records and memory areas pass by address.
//
// The names are the interface's own, misspellings included (StopWrtingAudioFile,
// SetQHMAudio, Reserver3, DisconnectToAudioSrv): script hosts call the members by these
// names, so they are kept on purpose.

#include <string>

#include "common/system_time.h"
#include "platform/com/dispatch.h"

// The control's class, its ProgID and its two interfaces.
inline constexpr CLSID CLSID_TarvoCtrl = {
    0x6D1C4A52, 0x2F0B, 0x4E8A, {0x9C, 0x37, 0x51, 0xA8, 0x0E, 0x44, 0x7B, 0x10}};
inline constexpr IID IID__DHQMAudio = {
    0x6D1C4A53, 0x2F0B, 0x4E8A, {0x9C, 0x37, 0x51, 0xA8, 0x0E, 0x44, 0x7B, 0x10}};
inline constexpr IID IID__DHQMAudioEvents = {
    0x6D1C4A54, 0x2F0B, 0x4E8A, {0x9C, 0x37, 0x51, 0xA8, 0x0E, 0x44, 0x7B, 0x10}};
inline constexpr GUID LIBID_HQMAUDIOLib = {
    0x6D1C4A51, 0x2F0B, 0x4E8A, {0x9C, 0x37, 0x51, 0xA8, 0x0E, 0x44, 0x7B, 0x10}};
inline constexpr const char* kTarvoProgId = "HQMAudio_v7000";

// DISPIDs of _DHQMAudio.
enum : DISPID {
    DISPID_IPAddress = 1,
    DISPID_UserName = 2,
    DISPID_Passwd = 3,
    DISPID_CmdPort = 4,
    DISPID_dataPort = 5,
    DISPID_AudioStop = 6,
    DISPID_AudioPlay = 7,
    DISPID_AudioRec = 8,
    DISPID_AudioRecStop = 9,
    DISPID_ConnectToAudioServer = 10,
    DISPID_SetAudioSave = 11,
    DISPID_SetAudioCompressType = 12,
    DISPID_GetAudioPlayingTime = 13,
    DISPID_GetAudioInfo = 14,
    DISPID_ReleaseData = 15,
    DISPID_DisconnectToAudioSrv = 16,
    DISPID_WriteToAudioFile = 17,
    DISPID_MergeAudioVideoToAVIFile = 18,
    DISPID_StopWrtingAudioFile = 19,
    DISPID_SetAudioPlayVolume = 20,
    DISPID_GetOneWayDataRate = 21,
    DISPID_GetTwoWayDataRate = 22,
    DISPID_ResetDataRate = 23,
    DISPID_SetSVRVer = 24,
    DISPID_HQMDisconnect = 25,
    DISPID_HQMConnect = 26,
    DISPID_SyncTime = 27,
    DISPID_GetHQMAudioCount = 28,
    DISPID_GetHQMAudioStartTime = 29,
    DISPID_GetHQMAudioEndTime = 30,
    DISPID_HQMPlay = 31,
    DISPID_GetHQMAudioTime = 32,
    DISPID_SetQHMAudio = 33,
    // Members added after the original interface: remote playback's volume, saving and
    // playing time, which act on the engine that HQM remote playback plays through.
    DISPID_SetHQMAudioVolume = 34,
    DISPID_WriteHQMAudioToFile = 35,
    DISPID_StopWritingHQMAudioFile = 36,
    DISPID_GetHQMAudioPlayingTime = 37,
    DISPID_ABOUTBOX = -552,
};

class _DHQMAudio : public IDispatch {
  public:
    // Properties (read and write).
    virtual std::string GetIPAddress() = 0;
    virtual void SetIPAddress(const char* value) = 0;
    virtual std::string GetUserName() = 0;
    virtual void SetUserName(const char* value) = 0;
    virtual std::string GetPasswd() = 0;
    virtual void SetPasswd(const char* value) = 0;
    virtual std::string GetCmdPort() = 0;
    virtual void SetCmdPort(const char* value) = 0;
    virtual std::string GetdataPort() = 0;
    virtual void SetdataPort(const char* value) = 0;

    // Methods.
    virtual BOOL AudioStop() = 0;
    virtual BOOL AudioPlay(const char* czIPAddress, const char* czUserName, const char* czPasswd,
                           const char* czDataPort, const char* czCmdPort, const char* czCamNum) = 0;
    virtual void AudioRec() = 0;
    virtual void AudioRecStop() = 0;
    virtual BOOL ConnectToAudioServer(const char* czIPAddress, const char* czUserName,
                                      const char* czPassword, const char* czCommandPort,
                                      const char* czDataPort) = 0;
    virtual void SetAudioSave(BOOL bSave) = 0;
    virtual void SetAudioCompressType(SHORT nType) = 0;
    // Either address may be null.
    virtual void GetAudioPlayingTime(SYSTEMTIME* tmStartTime, SYSTEMTIME* tmEndTime) = 0;
    // lpData: an area that holds whatever size the engine reports at dwSize.
    virtual void GetAudioInfo(BYTE* lpData, DWORD* dwSize, SYSTEMTIME* stStart,
                              SYSTEMTIME* stEnd) = 0;
    virtual void ReleaseData(SHORT* lpData) = 0;
    virtual BOOL DisconnectToAudioSrv() = 0;
    virtual BOOL WriteToAudioFile(const char* czFileName) = 0;
    virtual BOOL MergeAudioVideoToAVIFile(const char* czAVIFileName) = 0;
    virtual void StopWrtingAudioFile() = 0;
    virtual BOOL SetAudioPlayVolume(LONG nVolume) = 0;
    virtual float GetOneWayDataRate() = 0;
    virtual float GetTwoWayDataRate() = 0;
    virtual float ResetDataRate() = 0;
    // The server version the links speak to: the HQM link runs only once it is above 6100
    // (set it before HQMConnect); talk-back uses the framed variant from 6100. Returns 0.
    virtual LONG SetSVRVer(LONG lSVR) = 0;
    // Ends the HQM link and its pending requests. Returns 0.
    virtual LONG HQMDisconnect() = 0;
    // Starts the HQM link (an old one ends first) and returns 0 at once: whether it works
    // comes as HQMEvent (tarvo/hqm_event_ids.h): 2 when the server cannot be reached, refuses
    // the login or breaks off, 9 when it has too many users, 14 when the sound device that
    // remote playback plays to does not open.
    virtual LONG HQMConnect(const char* IPAddress, const char* UserName, const char* Passwd,
                            LONG dataPort) = 0;
    virtual BOOL SyncTime(const char* Time) = 0;
    virtual LONG GetHQMAudioCount() = 0;
    virtual std::string GetHQMAudioStartTime(LONG iFileIndex) = 0;
    virtual std::string GetHQMAudioEndTime(LONG iFileIndex) = 0;
    // Asks for one camera's audio of Date (YYYYMMDD) from StartTime to EndTime (HHMMSS, UTC),
    // starting at the recording Index of the reply. Returns -1, asking for nothing, when
    // Reserve is not the access constant (TARVO_HQM_ACCESS, default 7000); else 0 at once,
    // before or after HQMConnect. The answer comes as HQMEvent 11 (Reserve1 recordings,
    // read with GetHQMAudioCount and GetHQMAudio*Time; one reply holds at most 13) or 10, then
    // 12 when playing starts and 13 at the end of data.
    virtual LONG HQMPlay(const char* Date, const char* StartTime, const char* EndTime, SHORT CamNum,
                         LONG Index, LONG Reserve) = 0;
    virtual std::string GetHQMAudioTime() = 0;
    virtual LONG SetQHMAudio(LONG lReserve1, LONG lReserver2, const char* Reserver3,
                             const char* Reserver4) = 0;
    virtual void AboutBox() = 0;

    // Remote playback's counterparts of SetAudioPlayVolume, WriteToAudioFile,
    // StopWrtingAudioFile and GetAudioPlayingTime. The volume (hundredths of a decibel,
    // -10000..0; FALSE outside that range) is kept and applied to every device that remote
    // playback opens later. WriteHQMAudioToFile names the video file into which the audio
    // played from the server is merged when writing stops or remote playback ends (end of
    // data, HQMDisconnect, a new HQMConnect); FinishWritingAudioFile reports the merge.
    virtual BOOL SetHQMAudioVolume(LONG nVolume) = 0;
    virtual BOOL WriteHQMAudioToFile(const char* czFileName) = 0;
    virtual void StopWritingHQMAudioFile() = 0;
    virtual void GetHQMAudioPlayingTime(SYSTEMTIME* tmStartTime, SYSTEMTIME* tmEndTime) = 0;
};

// The type information of _DHQMAudio: the table that Invoke works from.
const CTypeInfo& HQMAudioTypeInfo();
