#pragma once
// A control on the test's thread with a sink that records every event, and a presenter
// that records every message box and dialog instead of showing it.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/tarvo_ctrl.h"
#include "platform/ui/presenter.h"

struct RecordedEvent {
    DISPID dispid;
    std::vector<VARIANT> args;
    std::thread::id thread;
};

// "Name(arg, ...)": integers as numbers, BOOLs as TRUE/FALSE, texts in single quotes,
// addresses as @.
std::string Describe(const RecordedEvent& event);

class EventRecorder : public IDispatch {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return refs.AddRef(); }
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, const CTypeInfo** info) override;
    HRESULT GetIDsOfNames(const char* name, DISPID* dispid) override;
    HRESULT Invoke(DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   UINT* argError) override;

    std::vector<RecordedEvent> Take();
    // Waits (up to 10 s) until at least `count` events were recorded.
    bool WaitFor(size_t count);

    // Read during the call: where UpdateAudioPlayTime's addresses pointed and what they held.
    std::vector<SYSTEMTIME> timesSeen;

  private:
    CRefCount refs;
    std::mutex lock;
    std::vector<RecordedEvent> events;
    CEvent recorded{FALSE, FALSE};
};

class RecordingPresenter : public Presenter {
  public:
    int ShowMessageBox(const std::string& text, const std::string& caption, UINT type) override;
    void ShowDialog(const std::string& name, const std::string& text) override;
    std::vector<std::string> shown;  // "box:caption:text" or "dialog:name"
};

// A new control whose speaker is the `null` device and whose microphone a 440 Hz tone, so no
// test reaches the machine's sound card; a test that wants another device sets it.
class ControlFixture {
  public:
    ControlFixture();
    ~ControlFixture();
    ControlFixture(const ControlFixture&) = delete;
    ControlFixture& operator=(const ControlFixture&) = delete;

    // Posts `code` and runs everything waiting on the control's window.
    void Notify(UINT code);
    std::vector<std::string> EventNames();

    CTarvoCtrl* control;
    EventRecorder* recorder;
    RecordingPresenter presenter;

  private:
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
};
