#pragma once
// Classes in the registry: what a module records for each class it serves when it registers
// (its ProgID, type name, the module's path, its threading model, for a control its status
// bits, toolbox bitmap and type library), and the lookups that creation by class identifier
// or ProgID makes. Safe on any thread (see registry.h).

#include <string>

#include "platform/com/unknown.h"

// Results of a module's self-registration entry points.
inline constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);

// Registration flags.
inline constexpr int afxRegDefault = 0x0000;
inline constexpr int afxRegInsertable = 0x0001;
inline constexpr int afxRegApartmentThreading = 0x0002;

// Records a control class served by the module at `modulePath`. Registering again updates
// the entry and keeps what others added to it (its component categories). TRUE on success.
BOOL AfxOleRegisterControlClass(const char* modulePath, REFCLSID clsid, const char* progId,
                                const char* typeName, UINT bitmapId, int regFlags, DWORD miscStatus,
                                REFGUID typeLib, WORD majorVersion, WORD minorVersion);

// Records a property page class served by the module at `modulePath`.
BOOL AfxOleRegisterPropertyPageClass(const char* modulePath, REFCLSID clsid, const char* progId,
                                     const char* typeName, int regFlags);

// Removes the class's entry and its ProgID (when the ProgID names this class). A class that
// is not registered is not an error. TRUE on success.
BOOL AfxOleUnregisterClass(REFCLSID clsid, const char* progId);

// The module registered to serve `clsid` in-process; REGDB_E_CLASSNOTREG when none is.
HRESULT FindRegisteredServer(REFCLSID clsid, std::string* modulePath);

// The class a registered ProgID names (without regard to case); CO_E_CLASSSTRING when none.
HRESULT FindRegisteredProgID(const char* progId, CLSID* clsid);
