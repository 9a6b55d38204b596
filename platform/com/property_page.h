#pragma once
// Property pages: the dialog pages a control lists for editing its properties, and the
// frame that the properties verb opens over them. A page is a component object of its own
// class, created by class identifier; the frame creates every page the control lists,
// hands each the control, shows them through the presenter (platform/ui), and applies the
// pages when the user closes the frame with OK. The default presenter answers OK at once.
//
// Threads: the host's thread, which owns the control whose pages are shown.

#include <string>
#include <vector>

#include "platform/com/class_factory.h"

struct SIZEL {
    LONG cx;
    LONG cy;
};

// A page as the frame shows it: caption, size in dialog units, and its contents as text.
struct PROPPAGEINFO {
    std::string title;
    SIZEL size;
    std::string contents;
};

class IPropertyPage : public IUnknown {
  public:
    // The objects whose properties the page edits; a count of 0 releases them.
    virtual HRESULT SetObjects(ULONG count, IUnknown** objects) = 0;
    virtual HRESULT GetPageInfo(PROPPAGEINFO* info) = 0;
    // Writes the page's changes to its objects.
    virtual HRESULT Apply() = 0;
    // S_OK when the page holds changes not yet applied, S_FALSE otherwise.
    virtual HRESULT IsPageDirty() = 0;
};

struct CAUUID {
    std::vector<GUID> elems;
};

class ISpecifyPropertyPages : public IUnknown {
  public:
    virtual HRESULT GetPages(CAUUID* pages) = 0;
};

inline constexpr IID IID_IPropertyPage = {
    0xB196B28D, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_ISpecifyPropertyPages = {
    0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// The presenter's name of the property frame's dialog.
inline constexpr const char* kPropertyFrameDialogName = "properties";

// Shows the pages `pages` over the objects, as one modal frame with the caption
// "<caption> Properties"; returns when it is closed. The first failure to create a page
// comes back and nothing is shown.
HRESULT OleCreatePropertyFrame(const char* caption, ULONG objectCount, IUnknown** objects,
                               ULONG pageCount, const CLSID* pages);

class COlePropertyPage;

// One data exchange of a page: saving (from the page to its objects) or loading.
struct CDataExchange {
    BOOL m_bSaveAndValidate;
    COlePropertyPage* page;
};

// The closing step of every page's data exchange: once saved, the page holds no changes.
void DDP_PostProcessing(CDataExchange* pDX);

// The base of a dialog page: its caption, size and contents come from the derived class's
// dialog resource; the derived class's DoDataExchange moves its fields. Each page holds a
// module lock for its life.
class COlePropertyPage : public IPropertyPage {
  public:
    COlePropertyPage(std::string caption, SIZEL dialogUnits, std::string contents);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return refs.AddRef(); }
    ULONG Release() override;

    HRESULT SetObjects(ULONG count, IUnknown** objects) override;
    HRESULT GetPageInfo(PROPPAGEINFO* info) override;
    HRESULT Apply() override;
    HRESULT IsPageDirty() override;

    void SetModifiedFlag(BOOL modifiedNow = TRUE) { modified = modifiedNow; }
    // The objects the page edits (each held by a reference until SetObjects(0)).
    const std::vector<IUnknown*>& GetObjects() const { return objects; }

  protected:
    ~COlePropertyPage() override;
    virtual void DoDataExchange(CDataExchange* pDX) = 0;

  private:
    void ReleaseObjects();

    CRefCount refs;
    std::string caption;
    SIZEL size;
    std::string contents;
    std::vector<IUnknown*> objects;
    BOOL modified = FALSE;
};
