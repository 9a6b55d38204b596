#pragma once
// COleControl, the base of an embeddable control: a reference-counted component object
// with a window (its posted-message queue), a dispatch interface invoked from the derived
// class's type-information table, one connection point for its events, a modified flag,
// its extent and persistence through DoPropExchange, its property pages and the verb that
// shows them, and what a container asks of an embedded object (user type, status bits).
//
// Threads: the control is created, called and destroyed on its host's thread, which owns
// its window. FireEvent may run on any thread (see connection_point.h). The modified flag
// and the extent are the host thread's alone.

#include <string>

#include "platform/com/connection_point.h"
#include "platform/com/dispatch.h"
#include "platform/com/prop_exchange.h"
#include "platform/com/property_page.h"
#include "platform/window/window.h"

class IOleWindow : public IUnknown {
  public:
    virtual HRESULT GetWindow(HWND* window) = 0;
};

inline constexpr LONG OLEIVERB_PRIMARY = 0;
inline constexpr LONG OLEIVERB_PROPERTIES = -7;
inline constexpr DWORD DVASPECT_CONTENT = 1;
inline constexpr DWORD USERCLASSTYPE_FULL = 1;
inline constexpr HRESULT OLEOBJ_S_INVALIDVERB = 0x00040180;

// What a container asks of an embedded object. Sizes are in 0.01 mm (HIMETRIC).
class IOleObject : public IUnknown {
  public:
    // OLEIVERB_PROPERTIES shows the object's property pages; the primary verb does nothing
    // more for an object that is always active; others give OLEOBJ_S_INVALIDVERB.
    virtual HRESULT DoVerb(LONG verb) = 0;
    virtual HRESULT GetUserType(DWORD form, std::string* name) = 0;
    virtual HRESULT SetExtent(DWORD aspect, const SIZEL* size) = 0;
    virtual HRESULT GetExtent(DWORD aspect, SIZEL* size) = 0;
    virtual HRESULT GetMiscStatus(DWORD aspect, DWORD* status) = 0;
};

inline constexpr IID IID_IOleWindow = {
    0x00000114, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IOleObject = {
    0x00000112, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class COleControl : public CWnd,
                    public IDispatch,
                    public IConnectionPointContainer,
                    public IOleWindow,
                    public IOleObject,
                    public IPersistPropertyBag,
                    public ISpecifyPropertyPages {
  public:
    // Creates the control's window on the calling thread; the control holds a module lock
    // for its life.
    COleControl();
    ~COleControl() override;

    // IUnknown: IUnknown, IDispatch, the declared dispatch interface (as IDispatch),
    // IConnectionPointContainer, IOleWindow, IOleObject, IPersist, IPersistPropertyBag and
    // ISpecifyPropertyPages; IDispatch is the object's identity. A derived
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

    HRESULT DoVerb(LONG verb) override;
    HRESULT GetUserType(DWORD form, std::string* name) override;
    HRESULT SetExtent(DWORD aspect, const SIZEL* size) override;
    HRESULT GetExtent(DWORD aspect, SIZEL* size) override;
    HRESULT GetMiscStatus(DWORD aspect, DWORD* status) override;

    // E_NOTIMPL unless the derived class names its class.
    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT InitNew() override;
    HRESULT Load(IPropertyBag* bag) override;
    HRESULT Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAllProperties) override;

    HRESULT GetPages(CAUUID* pages) override;

    BOOL IsModified() const { return modified; }

  protected:
    // The dispatch and event interfaces that this control implements and fires.
    void InitializeIIDs(const IID* dispatchInterface, const IID* eventInterface);

    // The table of the dispatch interface; its thunks receive this COleControl as `object`.
    virtual const CTypeInfo& GetDispatchTypeInfo() const = 0;

    // Calls every connected sink; returns when all have handled the event.
    void FireEvent(DISPID dispid, const DISPPARAMS& params);

    void SetModifiedFlag(BOOL modifiedNow = TRUE) { modified = modifiedNow; }

    // Persistence. The base exchanges the platform's standard items: the extent
    // ("_ExtentX", "_ExtentY"). A derived class exchanges its version stamp and its own
    // properties, then calls this base version.
    virtual void DoPropExchange(CPropExchange* pPX);
    BOOL ExchangeVersion(CPropExchange* pPX, DWORD versionDefault, BOOL convert = TRUE);
    void ExchangeExtent(CPropExchange* pPX);
    // Every persisted property to its default: DoPropExchange over no bag.
    virtual void OnResetState();

    // The control's property pages, in the order the frame shows them; none by default.
    virtual const CLSID* GetPropPageIDs(ULONG& count);
    // The properties verb: the frame over GetPropPageIDs, captioned with the user type.
    virtual void OnProperties();

    // What a container shows as the control's name and the control's status bits.
    virtual std::string GetUserTypeName();
    virtual DWORD GetControlMiscStatus();

  private:
    CRefCount refs;
    IID dispatchIid{};
    CConnectionPoint eventPoint{static_cast<IDispatch*>(this)};
    BOOL modified = FALSE;
    // 100 x 50 pixels at 96 pixels per inch, until a container or a load sets another.
    static constexpr SIZEL kInitialExtent{2646, 1323};
    SIZEL extent = kInitialExtent;
};
