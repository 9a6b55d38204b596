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

#include "module/module_entry.h"
#include "platform/com/class_factory.h"
#include "platform/com/connection_point.h"
#include "platform/com/ole_control.h"
#include "tarvo/hqm_audio.h"
#include "tarvo/hqm_audio_events.h"
#include "tarvo/hqm_event_ids.h"
#include "tarvo/sound_devices.h"
