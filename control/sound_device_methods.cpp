/*
 * Records the host's choice of sound devices and passes it on to the engines; the free function
 * reaches the same setters from a plain IDispatch pointer.
 */
#include "control/tarvo_ctrl.h"
#include "tarvo/sound_devices.h"

void CTarvoCtrl::SetOutputDevice(const SoundDeviceChoice& device) {
    outputDevice = device;
    primaryEngine.SetDevice(device);
    hqmEngine.SetDevice(device);
}

void CTarvoCtrl::SetCaptureDevice(const SoundDeviceChoice& device) {
    captureDevice = device;
    captureEngine.SetDevice(device);
}

HRESULT TarvoSetSoundDevices(IDispatch* control, const SoundDeviceChoice* output,
                             const SoundDeviceChoice* capture) {
    void* found = nullptr;
    if (control == nullptr || FAILED(control->QueryInterface(IID__DHQMAudio, &found))) {
        return E_NOINTERFACE;
    }
    // A void pointer must return to the exact type it came from, here _DHQMAudio, before the step
    // down to the control.
    auto* object = static_cast<CTarvoCtrl*>(static_cast<_DHQMAudio*>(found));
    if (output != nullptr) {
        object->SetOutputDevice(*output);
    }
    if (capture != nullptr) {
        object->SetCaptureDevice(*capture);
    }
    object->Release();
    return S_OK;
}
