/*
 * Provides the base of a property page and the modal frame that shows pages. The frame creates
 * each page, gives it the objects, gathers its description into one text, shows that, applies the
 * pages and finally detaches and releases them. A page holds a reference on each object from
 * SetObjects until the next SetObjects or its own destruction.
 */
#include "platform/com/property_page.h"

#include "platform/ui/presenter.h"

void DDP_PostProcessing(CDataExchange* pDX) {
    // Loading fields must not clear the flag; only a save leaves the page with nothing pending.
    // Apply does not clear it itself, so a DoDataExchange that omits this call leaves the page
    // dirty.
    if (pDX->m_bSaveAndValidate) {
        pDX->page->SetModifiedFlag(FALSE);
    }
}

COlePropertyPage::COlePropertyPage(std::string caption, SIZEL dialogUnits, std::string contents)
    : caption(std::move(caption)), size(dialogUnits), contents(std::move(contents)) {
    AfxOleLockApp();
}

COlePropertyPage::~COlePropertyPage() {
    ReleaseObjects();
    AfxOleUnlockApp();
}

HRESULT COlePropertyPage::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (iid == IID_IUnknown || iid == IID_IPropertyPage) {
        *object = static_cast<IPropertyPage*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG COlePropertyPage::Release() {
    const ULONG left = refs.Release();
    if (left == 0) {
        delete this;
    }
    return left;
}

void COlePropertyPage::ReleaseObjects() {
    for (IUnknown* held : objects) {
        held->Release();
    }
    objects.clear();
}

HRESULT COlePropertyPage::SetObjects(ULONG count, IUnknown** given) {
    // Checked before anything is released, so a rejected call keeps the earlier objects.
    if (count > 0 && given == nullptr) {
        return E_POINTER;
    }
    ReleaseObjects();
    for (ULONG i = 0; i < count; ++i) {
        // Null entries are skipped, so GetObjects may hold fewer than count and its indices need
        // not match the caller's.
        if (given[i] != nullptr) {
            given[i]->AddRef();
            objects.push_back(given[i]);
        }
    }
    return S_OK;
}

HRESULT COlePropertyPage::GetPageInfo(PROPPAGEINFO* info) {
    if (info == nullptr) {
        return E_POINTER;
    }
    info->title = caption;
    info->size = size;
    info->contents = contents;
    return S_OK;
}

HRESULT COlePropertyPage::Apply() {
    CDataExchange exchange{TRUE, this};
    DoDataExchange(&exchange);
    return S_OK;
}

HRESULT COlePropertyPage::IsPageDirty() {
    // S_FALSE is also a success code; callers must compare with S_OK.
    return modified ? S_OK : S_FALSE;
}

HRESULT OleCreatePropertyFrame(const char* caption, ULONG objectCount, IUnknown** objects,
                               ULONG pageCount, const CLSID* pages) {
    if (pageCount > 0 && pages == nullptr) {
        return E_POINTER;
    }
    std::vector<IPropertyPage*> created;
    HRESULT result = S_OK;
    std::string text = std::string(caption != nullptr ? caption : "") + " Properties";
    for (ULONG i = 0; i < pageCount && SUCCEEDED(result); ++i) {
        void* object = nullptr;
        result =
            CoCreateInstance(pages[i], nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, &object);
        if (FAILED(result)) {
            break;
        }
        auto* page = static_cast<IPropertyPage*>(object);
        // Recorded before SetObjects is tried, so the cleanup loop releases this page even if a
        // later step fails.
        created.push_back(page);
        result = page->SetObjects(objectCount, objects);
        PROPPAGEINFO info;
        if (SUCCEEDED(result)) {
            result = page->GetPageInfo(&info);
        }
        text += "\n[" + info.title + "] " + std::to_string(info.size.cx) + " x " +
                std::to_string(info.size.cy) + " dialog units\n" + info.contents;
    }
    // With no pages the frame is still shown, holding just its caption and buttons.
    if (SUCCEEDED(result)) {
        text += "\n[OK] [Cancel] [Apply]";
        ShowDialog(kPropertyFrameDialogName, text);
        // The presenter's answer is OK: every page applies what it holds.
        for (IPropertyPage* page : created) {
            page->Apply();
        }
    }
    // Runs after success and failure alike. Detaching first makes a page drop its references to
    // the objects even if someone else still holds the page.
    for (IPropertyPage* page : created) {
        page->SetObjects(0, nullptr);
        page->Release();
    }
    return result;
}
