#pragma once
// Saving and loading a control's persistent properties. A host saves a control into a
// property bag (named values) and later loads a new control from it; the control's
// DoPropExchange names each persisted value once and a CPropExchange moves it in the
// direction of the current operation: from the control into the bag, from the bag into the
// control, or (with no bag) to its default for a reset.
//
// Threads: the control's host's thread, like every other call on the control.

#include <map>
#include <string>

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

class IPropertyBag : public IUnknown {
  public:
    // E_INVALIDARG when the bag holds no value of that name.
    virtual HRESULT Read(const char* name, VARIANT* value) = 0;
    virtual HRESULT Write(const char* name, const VARIANT& value) = 0;
};

class IPersist : public IUnknown {
  public:
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

class IPersistPropertyBag : public IPersist {
  public:
    // Every persisted property to its default.
    virtual HRESULT InitNew() = 0;
    // E_FAIL when the bag's data cannot be taken (another version, conversion not allowed).
    virtual HRESULT Load(IPropertyBag* bag) = 0;
    virtual HRESULT Save(IPropertyBag* bag, BOOL clearDirty, BOOL saveAllProperties) = 0;
};

inline constexpr IID IID_IPropertyBag = {
    0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IPersist = {
    0x0000010C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPersistPropertyBag = {
    0x37D84F60, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

class CPropExchange {
  public:
    // `bag` null: a reset, which loads every default.
    CPropExchange(IPropertyBag* bag, BOOL loading) : bag(bag), loading(loading) {}

    BOOL IsLoading() const { return loading; }
    // The version of the data: what was loaded, or what is being saved.
    DWORD GetVersion() const { return version; }
    // FALSE once an exchange failed; a load that failed is refused as a whole.
    BOOL Succeeded() const { return succeeded; }

    // Exchanges the version stamp "_Version". Loading data of another version than
    // `currentVersion` fails unless `convert` allows it.
    BOOL ExchangeVersion(DWORD currentVersion, BOOL convert);
    // A 32-bit value; a load finding none takes `defaultValue`.
    BOOL ExchangeLong(const char* name, LONG& value, LONG defaultValue);

  private:
    IPropertyBag* bag;
    BOOL loading;
    DWORD version = 0;
    BOOL succeeded = TRUE;
};

BOOL PX_Long(CPropExchange* pPX, const char* name, LONG& value, LONG defaultValue);

// A bag in memory, for hosts that keep a control's saved state themselves.
class CPropertyBag : public IPropertyBag {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return refs.AddRef(); }
    ULONG Release() override;

    HRESULT Read(const char* name, VARIANT* value) override;
    HRESULT Write(const char* name, const VARIANT& value) override;

    // Every value held, by name.
    std::map<std::string, VARIANT> values;

  protected:
    ~CPropertyBag() override = default;

  private:
    CRefCount refs;
};
