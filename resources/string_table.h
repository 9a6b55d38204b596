#pragma once
// The module's string resources, looked up by number.

#include "platform/win_types.h"

inline constexpr UINT IDS_TARVO = 1;      // the control's user type name
inline constexpr UINT IDS_TARVO_PPG = 2;  // the property page's type name
inline constexpr UINT IDS_TARVO_PPG_CAPTION = 200;

// The string, or an empty string for a number the table does not hold.
const char* LoadResourceString(UINT id);
