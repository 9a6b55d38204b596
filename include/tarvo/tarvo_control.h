#pragma once
// tarvo::Control: the control in a C++ host in a few lines. It creates the control by its
// ProgID through the class factory, connects the host's event sink, lets the host pump the
// control's window (or poll its queue's file descriptor from the host's own event loop), and
// on destruction tears down in the one safe order: the window (which stops the control's
// threads, links and devices), the event connection, the sink, the control.
//
//   struct Events : CHQMAudioEventSink {
//       bool done = false;
//       void HQMEvent(LONG id, LONG, LONG, const char*) override { done = HQMEventEndsPlay(id); }
//   };
//   auto* events = new Events;
//   tarvo::Control control(events);
//   control->SetSVRVer(7000);
//   control->HQMConnect("10.0.0.5", "admin", password, 5000);
//   control->HQMPlay("20240229", "101500", "101600", 1, 0, 7000);
//   while (control && !events->done) control.Pump(100);
//
// Threads: the thread that creates it owns it; every call, the pump and the destructor run
// there, and the events (but FinishWritingAudioFile, which comes on the writer thread) arrive
// inside the pump.

#include "module/module_entry.h"
#include "platform/com/class_factory.h"
#include "platform/com/connection_point.h"
#include "platform/com/ole_control.h"
#include "platform/window/window.h"
#include "tarvo/hqm_audio.h"
#include "tarvo/hqm_audio_events.h"
#include "tarvo/hqm_event_ids.h"

namespace tarvo {

class Control {
  public:
    // Creates the control and connects `events` (may be null: no events). Takes over the
    // caller's reference to `events` whatever the outcome; the caller may use the sink while
    // this object lives. Test the result with `if (control)`.
    explicit Control(CHQMAudioEventSink* events) : sink(events) {
        CLSID clsid{};
        void* object = nullptr;
        if (FAILED(TarvoRegisterClassObjects()) || FAILED(CLSIDFromProgID(kTarvoProgId, &clsid)) ||
            FAILED(
                CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__DHQMAudio, &object))) {
            return;
        }
        control = static_cast<_DHQMAudio*>(object);
        void* found = nullptr;
        if (SUCCEEDED(control->QueryInterface(IID_IOleWindow, &found))) {
            static_cast<IOleWindow*>(found)->GetWindow(&controlWindow);
            static_cast<IOleWindow*>(found)->Release();
        }
        if (sink != nullptr &&
            SUCCEEDED(control->QueryInterface(IID_IConnectionPointContainer, &found))) {
            auto* container = static_cast<IConnectionPointContainer*>(found);
            if (SUCCEEDED(container->FindConnectionPoint(IID__DHQMAudioEvents, &point))) {
                connected = SUCCEEDED(point->Advise(sink, &cookie));
            }
            container->Release();
        }
    }

    ~Control() {
        if (controlWindow != nullptr) {
            DestroyWindow(controlWindow);
        }
        if (point != nullptr) {
            if (connected) {
                point->Unadvise(cookie);
            }
            point->Release();
        }
        if (sink != nullptr) {
            sink->Release();
        }
        if (control != nullptr) {
            control->Release();
        }
    }

    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // True when the control, its window and (with a sink) its event connection exist.
    explicit operator bool() const {
        return control != nullptr && controlWindow != nullptr && (sink == nullptr || connected);
    }

    // The control's typed interface: control->HQMConnect(...).
    _DHQMAudio* operator->() const { return control; }
    _DHQMAudio* get() const { return control; }

    // Dispatches the control's messages (and so its events) for `milliseconds`.
    void Pump(DWORD milliseconds) const { PumpMessages(milliseconds); }
    // Dispatches the messages waiting now; for a host that polls QueueFd().
    void PumpWaiting() const { PumpWaitingMessages(); }
    // Readable (POLLIN) while messages wait: add it to a Qt, GLib or libuv loop and call
    // PumpWaiting() when it is.
    int QueueFd() const { return GetMessageQueueFd(); }
    // The control's window, to post it a message (106 starts talk-back).
    HWND window() const { return controlWindow; }

  private:
    _DHQMAudio* control = nullptr;
    HWND controlWindow = nullptr;
    CHQMAudioEventSink* sink = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    bool connected = false;
};

}  // namespace tarvo
