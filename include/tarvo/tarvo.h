#pragma once
// What a C++ host includes. The short way to a working host is tarvo::Control
// (tarvo/tarvo_control.h): create, connect the events, pump, destroy, in five lines.
//
// The long way, for a host that wants each step itself:
//
//   TarvoRegisterClassObjects();
//   CLSID clsid;  CLSIDFromProgID(kTarvoProgId, &clsid);
//   IDispatch* control;  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
//                                         IID_IDispatch, reinterpret_cast<void**>(&control));
//
// The control's window belongs to the thread that creates it: that thread pumps it
// (PumpWaitingMessages, or poll GetMessageQueueFd()) and makes every call.
// IOleWindow::GetWindow gives its window; DestroyWindow(window) stops all of its work before
// the host releases it.
//
// The headers survive a host's own TRUE and FALSE macros (GLib, GStreamer) and declare no
// macros of their own; all they install lies under tarvo/ on the include path.

#include "module/module_entry.h"
#include "platform/com/class_factory.h"
#include "platform/com/connection_point.h"
#include "platform/com/ole_control.h"
#include "tarvo/hqm_audio.h"
#include "tarvo/hqm_audio_events.h"
#include "tarvo/hqm_event_ids.h"
#include "tarvo/sound_devices.h"
#include "tarvo/tarvo_control.h"
