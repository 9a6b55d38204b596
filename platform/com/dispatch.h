#pragma once
// The dispatch interface: members reached by number (DISPID) or by name, with typed
// arguments and results, described by one type-information table (type_info.h).

#include "platform/com/type_info.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;

inline constexpr DISPID DISPID_UNKNOWN = -1;

class IDispatch : public IUnknown {
  public:
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    // The table is static data owned by the object's class; it is not reference counted.
    virtual HRESULT GetTypeInfo(UINT index, const CTypeInfo** info) = 0;
    // Names compare without regard to case. DISP_E_UNKNOWNNAME for an unknown name.
    virtual HRESULT GetIDsOfNames(const char* name, DISPID* dispid) = 0;
    // `params` may be null for no arguments, `result` null when the caller wants none.
    // On DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW, *argError is the index of the argument.
    virtual HRESULT Invoke(DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                           UINT* argError) = 0;
};

inline constexpr IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
