#pragma once
// In-process server modules: loading the shared library that the registry names for a
// class and asking its DllGetClassObject, and a module's own file name. A loaded module
// stays loaded for the rest of the process (objects and factories it handed out may live
// anywhere in the host). Safe on any thread.

#include <string>

#include "platform/com/unknown.h"

inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x8004013Fu);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);

// The module's class object for `clsid`: CO_E_DLLNOTFOUND when the module cannot be loaded,
// CO_E_ERRORINDLL when it exports no DllGetClassObject, else what that returns.
HRESULT GetClassObjectFromServer(const std::string& modulePath, REFCLSID clsid, REFIID iid,
                                 void** object);

// The absolute path of the loaded file (shared library or program) that holds `address`;
// empty when it cannot be told.
std::string GetModuleFileName(const void* address);
