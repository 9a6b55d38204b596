// CHQMAudioEventSink: a C++ host's events, unpacked from the event interface's calls.

#include "tarvo/hqm_audio_events.h"

// All three interface ids get the same IDispatch pointer; for any other id the caller's pointer is
// set to null.
HRESULT CHQMAudioEventSink::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID__DHQMAudioEvents) {
        *object = static_cast<IDispatch*>(this);
        // This reference belongs to the caller, who must give it back with Release.
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CHQMAudioEventSink::AddRef() {
    return refs.AddRef();
}

ULONG CHQMAudioEventSink::Release() {
    // The count is kept in a local because `refs` is gone once the object deletes itself.
    const ULONG left = refs.Release();
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT CHQMAudioEventSink::GetTypeInfoCount(UINT* count) {
    if (count == nullptr) {
        return E_POINTER;
    }
    *count = 1;
    return S_OK;
}

HRESULT CHQMAudioEventSink::GetTypeInfo(UINT index, const CTypeInfo** info) {
    if (info == nullptr) {
        return E_POINTER;
    }
    *info = index == 0 ? &HQMAudioEventsTypeInfo() : nullptr;
    return index == 0 ? S_OK : DISP_E_BADINDEX;
}

HRESULT CHQMAudioEventSink::GetIDsOfNames(const char* name, DISPID* dispid) {
    if (dispid == nullptr) {
        return E_POINTER;
    }
    const MemberInfo* member = HQMAudioEventsTypeInfo().FindByName(name);
    *dispid = member != nullptr ? member->dispid : DISPID_UNKNOWN;
    return member != nullptr ? S_OK : DISP_E_UNKNOWNNAME;
}

// Takes an event through the table's checks first and calls a handler only when the id, the count
// and every argument type fit.
HRESULT CHQMAudioEventSink::Invoke(DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT*,
                                   UINT* argError) {
    const MemberInfo* event = HQMAudioEventsTypeInfo().Find(dispid);
    if (event == nullptr || (flags & DISPATCH_METHOD) == 0) {
        return DISP_E_MEMBERNOTFOUND;
    }
    // Null `params` counts as no arguments, which is enough for an event that takes none.
    const size_t given = params != nullptr ? params->rgvarg.size() : 0;
    if (given != event->params.size()) {
        return DISP_E_BADPARAMCOUNT;
    }
    // Converted copies, so the caller's arguments stay as they are. They are matched to the table
    // first to first, not last to first as in Windows' own DISPPARAMS.
    std::vector<VARIANT> a(given);
    for (size_t i = 0; i < given; ++i) {
        // After this each a[i] has the table's type, which is what lets the switch read a fixed
        // field. Example: a VT_I4 of 5 for nUserCount becomes a VT_I2 of 5, read from iVal. A
        // failure returns before any handler runs, with the zero-based position in argError.
        const HRESULT changed = VariantChangeType(&a[i], params->rgvarg[i], event->params[i].type);
        if (FAILED(changed)) {
            if (argError != nullptr) {
                *argError = static_cast<UINT>(i);
            }
            return changed;
        }
    }
    switch (dispid) {
        case DISPID_EVENT_AudioPlay:
            AudioPlay();
            break;
        case DISPID_EVENT_AudioStop:
            AudioStop();
            break;
        case DISPID_EVENT_OnPlayDisconnectFromServer:
            OnPlayDisconnectFromServer();
            break;
        case DISPID_EVENT_RecDisconnectFromServer:
            RecDisconnectFromServer();
            break;
        case DISPID_EVENT_TooManyUserLogin:
            TooManyUserLogin(a[0].iVal);
            break;
        case DISPID_EVENT_CannotConnectToServer:
            CannotConnectToServer();
            break;
        case DISPID_EVENT_CannotConnectBackToAudioServer:
            CannotConnectBackToAudioServer();
            break;
        case DISPID_EVENT_TooManyUserInBackAudioServer:
            TooManyUserInBackAudioServer(a[0].lVal);
            break;
        case DISPID_EVENT_RecDeviceFail:
            RecDeviceFail();
            break;
        case DISPID_EVENT_FinishWritingAudioFile:
            // COM's true is -1, so the value is compared with VARIANT_FALSE to give the handler a
            // plain TRUE or FALSE.
            FinishWritingAudioFile(a[0].boolVal != VARIANT_FALSE ? TRUE : FALSE);
            break;
        case DISPID_EVENT_UpdateAudioPlayTime:
            UpdateAudioPlayTime(static_cast<const SYSTEMTIME*>(a[0].byref),
                                static_cast<const SYSTEMTIME*>(a[1].byref));
            break;
        case DISPID_EVENT_ErrorDirectXVersion:
            ErrorDirectXVersion();
            break;
        case DISPID_EVENT_DisconnectFromOldVerSvr:
            DisconnectFromOldVerSvr();
            break;
        case DISPID_EVENT_RecDisconnectFromOldVerSvr:
            RecDisconnectFromOldVerSvr();
            break;
        case DISPID_EVENT_PlayDisconnectFromOldVerSvr:
            PlayDisconnectFromOldVerSvr();
            break;
        case DISPID_EVENT_HQMEvent:
            // The text belongs to a[3] and ends with this call; a handler that needs it later must
            // copy it.
            HQMEvent(a[0].lVal, a[1].lVal, a[2].lVal, a[3].bstrVal.c_str());
            break;
        default:
            // Reached by an event that is in the table but has no case here.
            return DISP_E_MEMBERNOTFOUND;
    }
    return S_OK;
}
