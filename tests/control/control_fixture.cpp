/*
 * Connects a new control to a sink that records its events and a presenter that records what would
 * be shown. An event enters Invoke on whichever thread fires it, is stored under the lock and
 * wakes WaitFor; tests then drain the list with Take or EventNames, which turns each event into
 * text through Describe. The fixture's destructor runs the remaining messages and destroys the
 * window before it disconnects the sink.
 */
#include "control_fixture.h"

#include <utility>

#include "platform/window/window.h"
#include "tarvo/hqm_audio_events.h"

std::string Describe(const RecordedEvent& event) {
    const MemberInfo* info = HQMAudioEventsTypeInfo().Find(event.dispid);
    // An id missing from the type info still gives readable text, such as ?99() for an event 99
    // without arguments.
    std::string text = info != nullptr ? info->name : "?" + std::to_string(event.dispid);
    text += "(";
    for (size_t i = 0; i < event.args.size(); ++i) {
        const VARIANT& arg = event.args[i];
        text += i == 0 ? "" : ",";
        switch (arg.vt) {
            case VT_I2:
                text += std::to_string(arg.iVal);
                break;
            case VT_I4:
                text += std::to_string(arg.lVal);
                break;
            case VT_BOOL:
                text += arg.boolVal != VARIANT_FALSE ? "TRUE" : "FALSE";
                break;
            case VT_BSTR:
                text += "'" + arg.bstrVal + "'";
                break;
            default:
                text += "@";
                break;
        }
    }
    return text + ")";
}

HRESULT EventRecorder::QueryInterface(REFIID iid, void** object) {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG EventRecorder::Release() {
    // The count is kept in a local because refs no longer exists after the delete.
    const ULONG left = refs.Release();
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT EventRecorder::GetTypeInfoCount(UINT* count) {
    *count = 0;
    return S_OK;
}

HRESULT EventRecorder::GetTypeInfo(UINT, const CTypeInfo**) {
    return E_NOTIMPL;
}

HRESULT EventRecorder::GetIDsOfNames(const char*, DISPID*) {
    return DISP_E_UNKNOWNNAME;
}

HRESULT EventRecorder::Invoke(DISPID dispid, WORD, DISPPARAMS* params, VARIANT*, UINT*) {
    std::lock_guard guard(lock);
    if (dispid == DISPID_EVENT_UpdateAudioPlayTime) {
        for (const VARIANT& arg : params->rgvarg) {
            // Copies the record during the call, since the event list keeps only its address and
            // nothing here keeps the target alive afterwards.
            timesSeen.push_back(*static_cast<const SYSTEMTIME*>(arg.byref));
        }
    }
    events.push_back(RecordedEvent{dispid, params->rgvarg, std::this_thread::get_id()});
    recorded.SetEvent();
    return S_OK;
}

std::vector<RecordedEvent> EventRecorder::Take() {
    std::lock_guard guard(lock);
    // Empties the list as it hands it over, so a later WaitFor counts only events recorded after
    // this call.
    return std::exchange(events, {});
}

bool EventRecorder::WaitFor(size_t count) {
    for (;;) {
        {
            std::lock_guard guard(lock);
            if (events.size() >= count) {
                return true;
            }
        }
        // Waits without the lock, as Invoke needs it to add an event. Several signals can merge
        // into one wake-up, so the loop checks the count again each time; the 10 s apply to each
        // wait, not to their sum.
        if (WaitForSingleObject(&recorded, 10000) == WAIT_TIMEOUT) {
            return false;
        }
    }
}

int RecordingPresenter::ShowMessageBox(const std::string& text, const std::string& caption, UINT) {
    shown.push_back("box:" + caption + ":" + text);
    return IDOK;
}

void RecordingPresenter::ShowDialog(const std::string& name, const std::string&) {
    shown.push_back("dialog:" + name);
}

ControlFixture::ControlFixture() : control(new CTarvoCtrl), recorder(new EventRecorder) {
    control->SetOutputDevice(SoundDeviceChoice::Null());
    control->SetCaptureDevice(SoundDeviceChoice::Tone(440));
    SetPresenter(&presenter);
    IConnectionPoint* found = nullptr;
    control->FindConnectionPoint(IID__DHQMAudioEvents, &found);
    point = found;
    point->Advise(recorder, &cookie);
}

ControlFixture::~ControlFixture() {
    PumpWaitingMessages();
    // The sink is still connected here, so events fired while the window is being destroyed are
    // still recorded.
    DestroyWindow(control->GetSafeHwnd());
    point->Unadvise(cookie);
    point->Release();
    recorder->Release();
    control->Release();
    SetPresenter(nullptr);
}

void ControlFixture::Notify(UINT code) {
    control->PostNotification(code);
    PumpWaitingMessages();
}

std::vector<std::string> ControlFixture::EventNames() {
    std::vector<std::string> names;
    for (const RecordedEvent& event : recorder->Take()) {
        names.push_back(Describe(event));
    }
    return names;
}
