#pragma once
// The module's entry points. The shared module libtarvo.so exports the four Dll* functions,
// with C linkage, and nothing else; a host that links the system directly calls
// TarvoRegisterClassObjects instead and creates the control without any registry.

#include "platform/com/unknown.h"

extern "C" {
// Records the module's type library, classes and component categories in the registry.
// 0 on success; 0x80040200 when the type library, 0x80040201 when a class could not be
// registered, or the category manager's result.
HRESULT DllRegisterServer();
// Removes them again (the component categories stay registered). The same results.
HRESULT DllUnregisterServer();
// The class factory of a class the module holds; CLASS_E_CLASSNOTAVAILABLE for others.
HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
// S_OK when no object of the module is alive and no factory is locked, S_FALSE otherwise.
HRESULT DllCanUnloadNow();
}

// Makes the module's classes creatable in this process: the control's and the property
// page's factories under their class identifiers, with their ProgIDs "HQMAudio_v7000" and
// "TARVO.TarvoPropPage.1". Later calls do nothing more.
HRESULT TarvoRegisterClassObjects();
