#pragma once
// COleControl, the base of an embeddable control: a reference-counted component object
// with a window (its posted-message queue), a dispatch interface invoked from the derived
// class's type-information table, one connection point for its events, and a modified flag.
//
// Threads: the control is created, called and destroyed on its host's thread, which owns
// its window. FireEvent may run on any thread (see connection_point.h). The modified flag is
// the host thread's alone.

#include "platform/com/connection_point.h"
#include "platform/com/dispatch.h"
#include "platform/window/window.h"

class IOleWindow : public IUnknown {
  public:
    virtual HRESULT GetWindow(HWND* window) = 0;
};

inline constexpr IID IID_IOleWindow = {
    0x00000114, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class COleControl : public CWnd,
                    public IDispatch,
                    public IConnectionPointContainer,
                    public IOleWindow {
  public:
    // Creates the control's window on the calling thread; the control holds a module lock
    // for its life.
    COleControl();
    ~COleControl() override;

    // IUnknown: IUnknown, IDispatch, the declared dispatch interface (as IDispatch),
    // IConnectionPointContainer, IOleWindow; IDispatch is the object's identity. A derived
    // class that implements interfaces of its own overrides the IUnknown and IDispatch
    // functions once more (its override serves every base) and passes on to these.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDispatch, from GetDispatchTypeInfo().
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, const CTypeInfo** info) override;
    HRESULT GetIDsOfNames(const char* name, DISPID* dispid) override;
    HRESULT Invoke(DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   UINT* argError) override;

    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;
    HRESULT GetWindow(HWND* window) override;

    BOOL IsModified() const { return modified; }

  protected:
    // The dispatch and event interfaces that this control implements and fires.
    void InitializeIIDs(const IID* dispatchInterface, const IID* eventInterface);

    // The table of the dispatch interface; its thunks receive this COleControl as `object`.
    virtual const CTypeInfo& GetDispatchTypeInfo() const = 0;

    // Calls every connected sink; returns when all have handled the event.
    void FireEvent(DISPID dispid, const DISPPARAMS& params);

    void SetModifiedFlag(BOOL modifiedNow = TRUE) { modified = modifiedNow; }

  private:
    CRefCount refs;
    IID dispatchIid{};
    CConnectionPoint eventPoint{static_cast<IDispatch*>(this)};
    BOOL modified = FALSE;
};
