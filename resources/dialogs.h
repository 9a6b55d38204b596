#pragma once
// The module's dialog resources: the about box and the control's property page, as data
// (number, caption, size in dialog units, items), and their rendering as text for a
// presenter that shows dialogs as text.

#include <string>
#include <vector>

#include "platform/win_types.h"

inline constexpr UINT IDD_ABOUTBOX_TARVO = 1;
inline constexpr UINT IDD_PROPPAGE_TARVO = 200;

// The presenter's name of the about box.
inline constexpr const char* kAboutDialogName = "about";

enum class DialogItemKind { Icon, Text, Button };

struct DialogItem {
    DialogItemKind kind;
    std::string text;  // an icon's text is its resource number
};

struct DialogResource {
    UINT id;
    std::string caption;  // empty for a page, whose frame gives the caption
    int width;
    int height;
    std::vector<DialogItem> items;
};

// The dialog of that number, or null.
const DialogResource* FindDialogResource(UINT id);

// One line for the caption and size, then one line per item: "[icon 1]", the text of a
// text item, "[OK]" for a button.
std::string DialogText(const DialogResource& dialog);
