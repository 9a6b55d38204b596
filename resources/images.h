#pragma once
// The module's image resources, by number.

#include "platform/win_types.h"

inline constexpr UINT IDI_ABOUTDLL = 1;  // the control's icon, shown in the about box
inline constexpr UINT IDB_TARVO = 1;     // the control's toolbox bitmap
