#pragma once
// The class factory of the control, CTarvoCtrl. One static factory serves the module for
// its whole life; its reference count and LockServer feed the module's lock count, so the
// module is not unloaded while a host holds it locked. Safe on any thread; each control is
// created on the calling thread, which then owns its window.

#include "platform/com/class_factory.h"

class CTarvoCtrlFactory : public IClassFactory {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // No aggregation (CLASS_E_NOAGGREGATION).
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

  private:
    std::atomic<ULONG> references{0};
};

CTarvoCtrlFactory& TheTarvoCtrlFactory();
