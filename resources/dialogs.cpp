/*
 * Keeps the dialogs in one table, finds an entry by its number and renders an entry as text. A
 * caller looks the dialog up, checks the result for null and passes the entry to DialogText. The
 * returned pointer refers into the shared table, so it is not to be freed.
 */
#include "resources/dialogs.h"

#include "resources/images.h"

namespace {

const std::vector<DialogResource>& Dialogs() {
    // Built once, on the first call, and not changed afterwards, so pointers into it stay valid.
    static const std::vector<DialogResource> dialogs = {
        {IDD_ABOUTBOX_TARVO,
         "About Tarvo Control",
         260,
         55,
         {{DialogItemKind::Icon, std::to_string(IDI_ABOUTDLL)},
          {DialogItemKind::Text, "Tarvo Control, Version 1.0"},
          {DialogItemKind::Text, "Audio client for video recording servers"},
          {DialogItemKind::Button, "OK"}}},
        {IDD_PROPPAGE_TARVO,
         "",
         250,
         62,
         {{DialogItemKind::Text, "Tarvo Control has no properties to set on this page."}}},
    };
    return dialogs;
}

}  // namespace

const DialogResource* FindDialogResource(UINT id) {
    for (const DialogResource& dialog : Dialogs()) {
        if (dialog.id == id) {
            return &dialog;
        }
    }
    return nullptr;
}

std::string DialogText(const DialogResource& dialog) {
    std::string text = dialog.caption;
    // The space is added only after a caption: the captionless page begins "(250 x 62 dialog
    // units)".
    text += (text.empty() ? "" : " ") + std::string("(") + std::to_string(dialog.width) + " x " +
            std::to_string(dialog.height) + " dialog units)";
    for (const DialogItem& item : dialog.items) {
        switch (item.kind) {
            case DialogItemKind::Icon:
                text += "\n[icon " + item.text + "]";
                break;
            case DialogItemKind::Text:
                text += "\n" + item.text;
                break;
            case DialogItemKind::Button:
                text += "\n[" + item.text + "]";
                break;
        }
    }
    return text;
}
