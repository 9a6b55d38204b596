#pragma once
// The module's use of the component-category manager during registration: a category
// created with its description (cut to 127 wide characters, locale 1033), and the control
// class marked, or no longer marked, as implementing one. Each returns the manager's
// result. Host's thread (registration).

#include "platform/com/component_categories.h"

HRESULT CreateComponentCategory(const CATID& catid, const char* description);
HRESULT RegisterCLSIDInCategory(REFCLSID clsid, const CATID& catid);
HRESULT UnRegisterCLSIDInCategory(REFCLSID clsid, const CATID& catid);
