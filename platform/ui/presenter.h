#pragma once
// Message boxes and dialogs. The system asks for a modal box; a presenter that the host
// installs shows it. The default presenter writes the box to standard error and answers OK
// at once, so nothing ever blocks a headless process. Safe on any thread; a box asked for
// while another is shown waits for it (boxes are shown one at a time).

#include <functional>
#include <string>

#include "platform/win_types.h"

inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr int IDOK = 1;

class Presenter {
  public:
    virtual ~Presenter() = default;
    // Returns the button the user chose (IDOK for a box with only OK).
    virtual int ShowMessageBox(const std::string& text, const std::string& caption, UINT type) = 0;
    // Shows a modal dialog ("about", "properties") and returns when it is closed.
    virtual void ShowDialog(const std::string& name, const std::string& text) = 0;
};

// nullptr restores the default presenter. The presenter must outlive its installation.
void SetPresenter(Presenter* presenter);

int MessageBox(const char* text, const char* caption, UINT type);
void ShowDialog(const std::string& name, const std::string& text);
