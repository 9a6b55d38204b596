#pragma once
// Typed values for the dispatch interface. A VARIANT carries one value of the type in `vt`
// in the matching field; the other fields are unused. Text is 8-bit, as the system's
// strings are. Object pointers and every VT_BYREF type carry a raw address in `byref`,
// which is only ever passed on, never called through.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win_types.h"

using SHORT = int16_t;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,  // no value (a method without a result)
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_BOOL = 11,
    VT_BYREF = 0x4000,
};

struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    SHORT iVal = 0;
    LONG lVal = 0;
    float fltVal = 0.0f;
    VARIANT_BOOL boolVal = VARIANT_FALSE;
    void* byref = nullptr;
    std::string bstrVal;
};

VARIANT VariantFromI2(SHORT value);
VARIANT VariantFromI4(LONG value);
VARIANT VariantFromR4(float value);
VARIANT VariantFromBool(BOOL value);
VARIANT VariantFromText(std::string value);
// An address in a parameter of type `vt` (VT_DISPATCH or a VT_BYREF type).
VARIANT VariantFromAddress(VARTYPE vt, void* address);

// Arguments in declaration order (first parameter first).
struct DISPPARAMS {
    std::vector<VARIANT> rgvarg;
};

inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);

// Converts `source` to type `vt` into *dest. Allowed: the same type; between the integer
// types and to float when the value fits (DISP_E_OVERFLOW otherwise); an address between
// VT_DISPATCH and VT_BYREF types. Anything else is DISP_E_TYPEMISMATCH. Text never
// converts to or from a number, and nothing converts to or from BOOL.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT& source, VARTYPE vt);

// "text", "16-bit integer", "32-bit integer", "BOOL", "float", "address", "nothing".
const char* VariantTypeName(VARTYPE vt);
