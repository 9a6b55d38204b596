/*
 * Creates the control through COM, finds its window and connects the event sink, and undoes this
 * in the destructor. Create keeps what it obtained even when it fails, so the destructor tests
 * each member and releases just what is there. Create has to succeed before the device setters are
 * used, as they pass on the control pointer.
 */
#include "hosted_control.h"

#include "platform/window/window.h"

bool HostedControl::Create(CHQMAudioEventSink* eventSink) {
    // Stored before anything can fail, so the destructor releases the caller's reference on every
    // path.
    sink = eventSink;
    CLSID clsid{};
    void* object = nullptr;
    // Registration comes first: the ProgID lookup and the creation depend on it.
    if (FAILED(TarvoRegisterClassObjects()) || FAILED(CLSIDFromProgID(kTarvoProgId, &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__DHQMAudio, &object))) {
        return false;
    }
    control = static_cast<_DHQMAudio*>(object);
    void* found = nullptr;
    if (SUCCEEDED(control->QueryInterface(IID_IOleWindow, &found))) {
        static_cast<IOleWindow*>(found)->GetWindow(&window);
        static_cast<IOleWindow*>(found)->Release();
    }
    if (SUCCEEDED(control->QueryInterface(IID_IConnectionPointContainer, &found))) {
        auto* container = static_cast<IConnectionPointContainer*>(found);
        if (SUCCEEDED(container->FindConnectionPoint(IID__DHQMAudioEvents, &point))) {
            connected = SUCCEEDED(point->Advise(sink, &cookie));
        }
        container->Release();
    }
    return window != nullptr && connected;
}

void HostedControl::SetOutputDevice(const SoundDeviceChoice& device) {
    TarvoSetSoundDevices(control, &device, nullptr);
}

void HostedControl::SetCaptureDevice(const SoundDeviceChoice& device) {
    TarvoSetSoundDevices(control, nullptr, &device);
}

HostedControl::~HostedControl() {
    // The window goes while the sink is still connected and alive, so events fired during its
    // destruction have a valid receiver.
    if (window != nullptr) {
        DestroyWindow(window);
    }
    if (point != nullptr) {
        // The cookie means something only if Advise succeeded; the point itself is released either
        // way.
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
