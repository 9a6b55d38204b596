#pragma once
// Message boxes and dialogs. The system asks for a modal box; a presenter that the host
// installs shows it. The default presenter writes the box to standard error and answers OK
// at once, so nothing ever blocks a headless process.
//
// A box is modal as on the original platform: while it is open, the thread that asked for it
// runs the box's modal loop (PumpMessagesUntil), so that thread's windows go on handling the
// messages posted to them; the box's caller goes on only once the box is closed. A presenter
// that shows a box for a while (a dialog of the host's toolkit, a question sent to a web
// page) overrides OpenMessageBox, returns at once and closes the box later from any thread;
// one that answers within ShowMessageBox holds the asking thread for that time, and its loop
// handles nothing meanwhile.
//
// Threads: MessageBox and ShowDialog may be called on any thread; the presenter is called on
// that thread. Presenter calls come one at a time (a lock is held around each; it is
// recursive, so a presenter may run a loop of its own that asks for another box); the lock is
// not held while an opened box waits in its modal loop, so boxes asked for on other threads
// meanwhile are opened too. SetPresenter waits for a presenter call in progress.

#include <functional>
#include <string>

#include "platform/win_types.h"

inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr int IDOK = 1;

class Presenter {
  public:
    // Closes an opened box with the button the user chose; call it once, on any thread.
    using CloseBox = std::function<void(int button)>;

    virtual ~Presenter() = default;
    // Shows the box and returns the button the user chose (IDOK for a box with only OK).
    virtual int ShowMessageBox(const std::string& text, const std::string& caption, UINT type) = 0;
    // Shows the box and returns, at once or later; the box stays open (and the asking thread
    // in its modal loop) until `close` is called. The default closes it with ShowMessageBox's
    // answer before it returns.
    virtual void OpenMessageBox(const std::string& text, const std::string& caption, UINT type,
                                CloseBox close) {
        close(ShowMessageBox(text, caption, type));
    }
    // Shows a modal dialog ("about", "properties") and returns when it is closed.
    virtual void ShowDialog(const std::string& name, const std::string& text) = 0;
};

// nullptr restores the default presenter. The presenter must outlive its installation and
// close every box it opened.
void SetPresenter(Presenter* presenter);

// Opens the box and runs its modal loop on the calling thread until it is closed; returns the
// button that closed it.
int MessageBox(const char* text, const char* caption, UINT type);
void ShowDialog(const std::string& name, const std::string& text);
