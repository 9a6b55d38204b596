/*
 * Builds typed values and converts them from one type to another. Each builder sets the type and
 * its matching field together, and the conversion creates its results through those builders, so
 * the two cannot disagree. The conversion tries the permitted pairs in turn and refuses whatever
 * is left.
 */
#include "platform/com/variant.h"

#include <limits>

namespace {

// VT_BYREF is a flag combined with other types, so it is tested as a bit: 0x4003, VT_BYREF with
// VT_I4, is an address.
bool IsAddressType(VARTYPE vt) {
    return vt == VT_DISPATCH || (vt & VT_BYREF) != 0;
}

bool IsIntegerType(VARTYPE vt) {
    return vt == VT_I2 || vt == VT_I4;
}

// Callers check IsIntegerType first; for other types this would read the unused `lVal`.
LONG IntegerValue(const VARIANT& value) {
    return value.vt == VT_I2 ? value.iVal : value.lVal;
}

}  // namespace

VARIANT VariantFromI2(SHORT value) {
    VARIANT v;
    v.vt = VT_I2;
    v.iVal = value;
    return v;
}

VARIANT VariantFromI4(LONG value) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

VARIANT VariantFromR4(float value) {
    VARIANT v;
    v.vt = VT_R4;
    v.fltVal = value;
    return v;
}

VARIANT VariantFromBool(BOOL value) {
    VARIANT v;
    v.vt = VT_BOOL;
    // A nonzero BOOL such as 5 becomes VARIANT_TRUE, which is -1 and not 1.
    v.boolVal = value != FALSE ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

VARIANT VariantFromText(std::string value) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = std::move(value);
    return v;
}

VARIANT VariantFromAddress(VARTYPE vt, void* address) {
    VARIANT v;
    v.vt = vt;
    v.byref = address;
    return v;
}

// *dest is assigned only on success, so a refused conversion leaves its earlier value.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT& source, VARTYPE vt) {
    if (dest == nullptr) {
        return E_POINTER;
    }
    if (source.vt == vt) {
        *dest = source;
        return S_OK;
    }
    // Only the type changes; the address itself is passed on as it is.
    if (IsAddressType(vt) && IsAddressType(source.vt)) {
        *dest = VariantFromAddress(vt, source.byref);
        return S_OK;
    }
    if (vt == VT_I4 && IsIntegerType(source.vt)) {
        *dest = VariantFromI4(IntegerValue(source));
        return S_OK;
    }
    if (vt == VT_I2 && source.vt == VT_I4) {
        // 32767 still fits, while 32768 is refused rather than wrapping to a negative number.
        if (source.lVal < std::numeric_limits<SHORT>::min() ||
            source.lVal > std::numeric_limits<SHORT>::max()) {
            return DISP_E_OVERFLOW;
        }
        *dest = VariantFromI2(static_cast<SHORT>(source.lVal));
        return S_OK;
    }
    // A float holds 24 significant bits, so large integers are rounded: 16777217 becomes 16777216.
    if (vt == VT_R4 && IsIntegerType(source.vt)) {
        *dest = VariantFromR4(static_cast<float>(IntegerValue(source)));
        return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
}

const char* VariantTypeName(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
            return "nothing";
        case VT_I2:
            return "16-bit integer";
        case VT_I4:
            return "32-bit integer";
        case VT_R4:
            return "float";
        case VT_BSTR:
            return "text";
        case VT_BOOL:
            return "BOOL";
        default:
            // Combinations with VT_BYREF are too many to list as cases, so they are recognised
            // here by their flag.
            return IsAddressType(vt) ? "address" : "unknown type";
    }
}
