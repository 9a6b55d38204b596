#pragma once
// The control's event interface, _DHQMAudioEvents. A C++ host derives a sink from
// CHQMAudioEventSink, overrides the events it wants (each does nothing by default) and
// connects it through the control's connection point (IConnectionPointContainer,
// FindConnectionPoint(IID__DHQMAudioEvents), Advise). Events arrive on the host's thread,
// except FinishWritingAudioFile, which comes on the control's writer thread.

#include "tarvo/hqm_audio.h"

// DISPIDs of _DHQMAudioEvents.
enum : DISPID {
    DISPID_EVENT_AudioPlay = 1,
    DISPID_EVENT_AudioStop = 2,
    DISPID_EVENT_OnPlayDisconnectFromServer = 3,
    DISPID_EVENT_RecDisconnectFromServer = 4,
    DISPID_EVENT_TooManyUserLogin = 5,
    DISPID_EVENT_CannotConnectToServer = 6,
    DISPID_EVENT_CannotConnectBackToAudioServer = 7,
    DISPID_EVENT_TooManyUserInBackAudioServer = 8,
    DISPID_EVENT_RecDeviceFail = 9,
    DISPID_EVENT_FinishWritingAudioFile = 10,
    DISPID_EVENT_UpdateAudioPlayTime = 11,
    DISPID_EVENT_ErrorDirectXVersion = 12,
    DISPID_EVENT_DisconnectFromOldVerSvr = 13,
    DISPID_EVENT_RecDisconnectFromOldVerSvr = 14,
    DISPID_EVENT_PlayDisconnectFromOldVerSvr = 15,
    DISPID_EVENT_HQMEvent = 16,
};

// The type information of _DHQMAudioEvents.
const CTypeInfo& HQMAudioEventsTypeInfo();

class CHQMAudioEventSink : public IDispatch {
  public:
    virtual void AudioPlay() {}
    virtual void AudioStop() {}
    virtual void OnPlayDisconnectFromServer() {}
    virtual void RecDisconnectFromServer() {}
    virtual void TooManyUserLogin(SHORT /*nUserCount*/) {}
    virtual void CannotConnectToServer() {}
    virtual void CannotConnectBackToAudioServer() {}
    virtual void TooManyUserInBackAudioServer(LONG /*nCount*/) {}
    virtual void RecDeviceFail() {}
    virtual void FinishWritingAudioFile(BOOL /*bFinish*/) {}
    // The records are the control's; read them during the call.
    virtual void UpdateAudioPlayTime(const SYSTEMTIME* /*pStartTime*/,
                                     const SYSTEMTIME* /*pEndTime*/) {}
    virtual void ErrorDirectXVersion() {}
    virtual void DisconnectFromOldVerSvr() {}
    virtual void RecDisconnectFromOldVerSvr() {}
    virtual void PlayDisconnectFromOldVerSvr() {}
    virtual void HQMEvent(LONG /*EventID*/, LONG /*Reserve1*/, LONG /*Reserve2*/,
                          const char* /*Reserve3*/) {}

    // IUnknown: IUnknown, IDispatch and IID__DHQMAudioEvents. The sink starts with one
    // reference, its creator's, and deletes itself when the last one goes.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDispatch: the events by DISPID, with arguments of the event interface's types.
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, const CTypeInfo** info) override;
    HRESULT GetIDsOfNames(const char* name, DISPID* dispid) override;
    HRESULT Invoke(DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   UINT* argError) override;

  protected:
    ~CHQMAudioEventSink() override = default;

  private:
    CRefCount refs;
};
