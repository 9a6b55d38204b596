/*
 * Wraps the component-category manager in three one-shot operations: create a category, add a
 * class to it, take a class out of it. Each opens its own manager, makes a single call, releases
 * the manager and returns that call's result, so no state is kept between them. A manager that
 * cannot be opened ends the operation with the opening error.
 */
#include "module/component_category.h"

#include <algorithm>
#include <cstring>

namespace {

HRESULT OpenCategoryManager(ICatRegister** manager) {
    void* object = nullptr;
    const HRESULT created = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr,
                                             CLSCTX_INPROC_SERVER, IID_ICatRegister, &object);
    *manager = static_cast<ICatRegister*>(object);
    // The caller owns the manager only when this succeeded, and must then release it once.
    return created;
}

}  // namespace

HRESULT CreateComponentCategory(const CATID& catid, const char* description) {
    ICatRegister* manager = nullptr;
    const HRESULT opened = OpenCategoryManager(&manager);
    if (FAILED(opened)) {
        return opened;
    }
    CATEGORYINFO info{};
    info.catid = catid;
    info.lcid = 0x0409;  // English (United States)
    // The description's characters widened one by one; at most 127 of them.
    const size_t length = std::min<size_t>(std::strlen(description), 127);
    for (size_t i = 0; i < length; ++i) {
        // Going through unsigned char keeps bytes above 127 positive where char is signed: 0xE9
        // becomes 0x00E9 and is not sign-extended.
        info.szDescription[i] = static_cast<wchar_t>(static_cast<unsigned char>(description[i]));
    }
    // With 200 characters given, length is 127 and the terminator goes to index 127.
    info.szDescription[length] = L'\0';
    const HRESULT registered = manager->RegisterCategories(1, &info);
    manager->Release();
    return registered;
}

HRESULT RegisterCLSIDInCategory(REFCLSID clsid, const CATID& catid) {
    ICatRegister* manager = nullptr;
    const HRESULT opened = OpenCategoryManager(&manager);
    if (FAILED(opened)) {
        return opened;
    }
    const HRESULT registered = manager->RegisterClassImplCategories(clsid, 1, &catid);
    manager->Release();
    return registered;
}

HRESULT UnRegisterCLSIDInCategory(REFCLSID clsid, const CATID& catid) {
    ICatRegister* manager = nullptr;
    const HRESULT opened = OpenCategoryManager(&manager);
    if (FAILED(opened)) {
        return opened;
    }
    const HRESULT removed = manager->UnRegisterClassImplCategories(clsid, 1, &catid);
    manager->Release();
    return removed;
}
