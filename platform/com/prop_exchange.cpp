/*
 * Moves named values between a control and a property bag, and provides a bag kept in a map.
 * PX_Long and ExchangeVersion both end in ExchangeLong, which picks the direction, while a failure
 * is recorded in succeeded for the control to check after the whole exchange.
 */
#include "platform/com/prop_exchange.h"

BOOL CPropExchange::ExchangeVersion(DWORD currentVersion, BOOL convert) {
    LONG stamp = static_cast<LONG>(currentVersion);
    // Data without a stamp counts as the current version, because that is the default passed here.
    if (!ExchangeLong("_Version", stamp, static_cast<LONG>(currentVersion))) {
        return FALSE;
    }
    version = static_cast<DWORD>(stamp);
    // Stored version 1 against current version 2 fails when convert is FALSE; otherwise the load
    // goes on and GetVersion returns 1, so the control can adapt.
    if (loading && version != currentVersion && !convert) {
        succeeded = FALSE;
        return FALSE;
    }
    return TRUE;
}

BOOL CPropExchange::ExchangeLong(const char* name, LONG& value, LONG defaultValue) {
    // Tested before the direction, so the null bag is never dereferenced.
    if (bag == nullptr) {
        value = defaultValue;
        return TRUE;
    }
    if (!loading) {
        if (FAILED(bag->Write(name, VariantFromI4(value)))) {
            succeeded = FALSE;
            return FALSE;
        }
        return TRUE;
    }
    VARIANT stored;
    // Any failed read means default, not error, so data saved before a property existed still
    // loads.
    if (FAILED(bag->Read(name, &stored))) {
        value = defaultValue;
        return TRUE;
    }
    // Converting into a second VARIANT leaves value unchanged if the stored data is no number.
    VARIANT converted;
    if (FAILED(VariantChangeType(&converted, stored, VT_I4))) {
        succeeded = FALSE;
        return FALSE;
    }
    value = converted.lVal;
    return TRUE;
}

BOOL PX_Long(CPropExchange* pPX, const char* name, LONG& value, LONG defaultValue) {
    return pPX->ExchangeLong(name, value, defaultValue);
}

HRESULT CPropertyBag::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (iid == IID_IUnknown || iid == IID_IPropertyBag) {
        *object = static_cast<IPropertyBag*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CPropertyBag::Release() {
    const ULONG left = refs.Release();
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT CPropertyBag::Read(const char* name, VARIANT* value) {
    if (name == nullptr || value == nullptr) {
        return E_POINTER;
    }
    // Names are compared as std::string, so case matters here.
    auto found = values.find(name);
    if (found == values.end()) {
        return E_INVALIDARG;
    }
    *value = found->second;
    return S_OK;
}

HRESULT CPropertyBag::Write(const char* name, const VARIANT& value) {
    if (name == nullptr) {
        return E_POINTER;
    }
    values[name] = value;
    return S_OK;
}
