#pragma once
// The about dialog (260 x 55 dialog units): the control's icon, two lines of text and OK.

#include <string>

inline constexpr const char* kAboutDialogName = "about";
inline constexpr const char* kAboutDialogCaption = "About Tarvo Control";

// The dialog's two lines of text, separated by a line break.
std::string AboutDialogText();
