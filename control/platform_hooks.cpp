// What the control tells the platform about itself: its class, what it persists, its
// property page, its name for containers and its status bits.

#include "control/tarvo_ctrl.h"
#include "module/property_page.h"
#include "resources/string_table.h"
#include "resources/type_library.h"

namespace {

// Version 1.0 of the persisted data: major version in the high word.
constexpr DWORD kPersistedVersion =
    (DWORD{kTypeLibraryMajorVersion} << 16) | kTypeLibraryMinorVersion;

}  // namespace

HRESULT CTarvoCtrl::GetClassID(CLSID* clsid) {
    if (clsid == nullptr) {
        return E_POINTER;
    }
    *clsid = CLSID_TarvoCtrl;
    return S_OK;
}

void CTarvoCtrl::DoPropExchange(CPropExchange* pPX) {
    ExchangeVersion(pPX, kPersistedVersion, TRUE);
    COleControl::DoPropExchange(pPX);
}

const CLSID* CTarvoCtrl::GetPropPageIDs(ULONG& count) {
    static const CLSID pages[] = {CLSID_TarvoPropPage};
    count = 1;
    return pages;
}

std::string CTarvoCtrl::GetUserTypeName() {
    return LoadResourceString(IDS_TARVO);
}

DWORD CTarvoCtrl::GetControlMiscStatus() {
    return kControlMiscStatus;
}
