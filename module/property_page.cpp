/*
 * Builds the property page from its dialog resource, handing the base class a caption, a size and
 * the item texts joined into one string.
 */
#include "module/property_page.h"

#include "resources/dialogs.h"
#include "resources/string_table.h"

namespace {

std::string PageContents(const DialogResource& page) {
    std::string text;
    for (const DialogItem& item : page.items) {
        // The newline goes between items: "A" and "B" give "A\nB".
        text += (text.empty() ? "" : "\n") + item.text;
    }
    return text;
}

}  // namespace

// The dialog resource must exist, because the lookup results are dereferenced unchecked.
CTarvoPropPage::CTarvoPropPage()
    : COlePropertyPage(LoadResourceString(IDS_TARVO_PPG_CAPTION),
                       SIZEL{FindDialogResource(IDD_PROPPAGE_TARVO)->width,
                             FindDialogResource(IDD_PROPPAGE_TARVO)->height},
                       PageContents(*FindDialogResource(IDD_PROPPAGE_TARVO))) {}

void CTarvoPropPage::DoDataExchange(CDataExchange* pDX) {
    DDP_PostProcessing(pDX);
}
