#pragma once
// Component objects: interface identifiers, IUnknown and reference counting.
//
// Every interface derives from IUnknown alone, so each interface pointer begins with
// IUnknown's functions and any interface pointer (or the void* of QueryInterface) may be used
// as an IUnknown*. An object that implements several interfaces declares AddRef, Release
// and QueryInterface once in its own class, which overrides them for all of its interfaces.
// An object starts with one reference, held by whoever created it, and deletes itself when
// the last reference goes; counts are atomic, so references may move between threads.

#include <atomic>
#include <cstdint>

#include "platform/win_types.h"

using ULONG = uint32_t;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

bool IsEqualGUID(const GUID& a, const GUID& b);
inline bool operator==(const GUID& a, const GUID& b) {
    return IsEqualGUID(a, b);
}

inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);

class IUnknown {
  public:
    // On success *object holds a new reference; on E_NOINTERFACE it is null.
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    virtual ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The count behind an object's AddRef and Release.
class CRefCount {
  public:
    ULONG AddRef() { return ++count; }
    // The count left. At 0 the caller deletes the object; the count then reads 1 again, so
    // that a reference taken and dropped by the object's own destruction cannot delete it a
    // second time.
    ULONG Release() {
        const ULONG left = --count;
        if (left == 0) {
            count = 1;
        }
        return left;
    }

  private:
    std::atomic<ULONG> count{1};
};
