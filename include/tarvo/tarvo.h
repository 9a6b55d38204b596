#pragma once
// What a host needs to create the control in its own process:
//
//   TarvoRegisterClassObjects();
//   CLSID clsid;  CLSIDFromProgID(kTarvoProgId, &clsid);
//   IDispatch* control;  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
//                                         IID_IDispatch, reinterpret_cast<void**>(&control));
//
// The control's window belongs to the thread that creates it: that thread pumps it
// (platform/window/window.h: PumpWaitingMessages, or poll GetMessageQueueFd()) and makes
// every call. IOleWindow::GetWindow gives its window; DestroyWindow(window) stops all of
// its work before the host releases it.

#include "platform/com/class_factory.h"
#include "platform/com/connection_point.h"
#include "platform/com/ole_control.h"
#include "tarvo/hqm_audio.h"
#include "tarvo/hqm_audio_events.h"

// Makes the module's classes creatable in this process: the control's class factory under
// CLSID_TarvoCtrl and the ProgID "HQMAudio_v7000". Later calls do nothing more.
HRESULT TarvoRegisterClassObjects();

// The module's class object entry point: the factory of a class the module holds.
HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
// S_OK when no object of the module is alive and no factory is locked, S_FALSE otherwise.
HRESULT DllCanUnloadNow();
