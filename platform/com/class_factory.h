#pragma once
// Class factories and creation by class identifier or ProgID.
//
// A module makes its classes creatable in this process by registering a class object (a
// factory) under its class identifier, and its ProgID under the same identifier. Creation
// looks the class up in this in-process table first; a class or ProgID that is not there is
// looked up in the registry (registry.h), whose entry names the module that serves it: that
// module is loaded and its DllGetClassObject asked. Safe on any thread (one lock, never
// held while a factory runs or the registry is read).

#include "platform/com/unknown.h"

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 0x1;

class IClassFactory : public IUnknown {
  public:
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The table holds a reference to `factory` until CoRevokeClassObject(*cookie). A class
// registered twice is found through its first registration until that one is revoked.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags,
                              DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
// REGDB_E_CLASSNOTREG for a class registered neither here nor in the registry; the results
// of server_module.h when its module cannot serve it.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid,
                         void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

// The module's lock count: one for every live object of the module and every LockServer
// lock. The module may be unloaded only while it is 0.
void AfxOleLockApp();
void AfxOleUnlockApp();
BOOL AfxOleCanExitApp();

// ProgIDs compare without regard to case. CO_E_CLASSSTRING for a ProgID registered neither
// here nor in the registry.
HRESULT CoRegisterProgID(const char* progId, REFCLSID clsid);
HRESULT CLSIDFromProgID(const char* progId, CLSID* clsid);
