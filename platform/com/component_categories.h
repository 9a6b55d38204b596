#pragma once
// Component categories: named groups of classes ("Controls safely scriptable!"), kept in
// the registry. The category manager, created by CoCreateInstance of
// CLSID_StdComponentCategoriesMgr for IID_ICatRegister, registers categories and marks
// classes as implementing them; a class's categories are recorded in the class's own
// entry, so removing the class removes its memberships too. Safe on any thread.

#include "platform/com/class_factory.h"
#include "platform/com/type_library_registration.h"

using CATID = GUID;

struct CATEGORYINFO {
    CATID catid;
    LCID lcid;
    wchar_t szDescription[128];  // NUL-terminated
};

class ICatRegister : public IUnknown {
  public:
    virtual HRESULT RegisterCategories(ULONG count, const CATEGORYINFO* categories) = 0;
    // A class not registered yet gets an entry holding only its categories.
    virtual HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count,
                                                const CATID* categories) = 0;
    // Categories the class was not in are not an error; the categories themselves stay.
    virtual HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count,
                                                  const CATID* categories) = 0;
};

inline constexpr CLSID CLSID_StdComponentCategoriesMgr = {
    0x0002E005, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_ICatRegister = {
    0x0002E012, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline constexpr CATID CATID_SafeForScripting = {
    0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
inline constexpr CATID CATID_SafeForInitializing = {
    0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};

// The category manager's class object (CoGetClassObject serves it without registration).
HRESULT GetCategoryManagerClassObject(REFIID iid, void** object);
