#pragma once
// The module's class factories: one static factory per class (the control, CTarvoCtrl, and
// its property page, CTarvoPropPage), serving the module for its whole life. References to
// a factory do not keep the module loaded; LockServer does, through the module's lock
// count, as every live object of the module does. Safe on any thread; each object is
// created on the calling thread (a control's window belongs to it).

#include "platform/com/class_factory.h"

class CTarvoClassFactory : public IClassFactory {
  public:
    // A new object with one reference, held by the caller.
    using Creator = IUnknown* (*)();

    CTarvoClassFactory(const CLSID& clsid, Creator create) : clsid(clsid), create(create) {}

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // No aggregation (CLASS_E_NOAGGREGATION).
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

    const CLSID& ClassId() const { return clsid; }

  private:
    const CLSID clsid;
    const Creator create;
    std::atomic<ULONG> references{0};
};

CTarvoClassFactory& TheTarvoCtrlFactory();
CTarvoClassFactory& TheTarvoPropPageFactory();

// The factory of a class the module holds, or null.
CTarvoClassFactory* FindTarvoClassFactory(REFCLSID clsid);
