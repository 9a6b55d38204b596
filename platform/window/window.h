#pragma once
// Windows and their message queues. A window belongs to the thread that creates it; that
// thread owns one message queue for all of its windows. Any thread may post a message to a
// window; the owner thread pumps its queue and each message reaches its window's
// WindowProc on the owner thread, in posting order. Posting to a window that is gone (or
// never was) does nothing and returns FALSE. The queue exposes a file descriptor that is
// readable exactly while messages wait, so a host can pump it from its own event loop.
//
// Only posted messages are delivered: there is no input, painting, timer or context-menu
// traffic, so no message number reaches a window unless someone posted it.
//
// Threads: PostMessage, PostQuitMessage and IsWindow are safe on any thread; Create,
// DestroyWindow and the pumps belong to the owner thread. One internal lock guards the
// window table and every queue; it is never held while a WindowProc runs.

#include <atomic>
#include <cstdint>

#include "platform/win_types.h"

using HWND = struct HWND__*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

// Posted by PostQuitMessage; never delivered to a window: it ends the owner's message loop.
inline constexpr UINT WM_QUIT = 0x0012;

class CWnd {
  public:
    CWnd() = default;
    // Removes a window that still exists without running DestroyWindow's overrides.
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    // Creates the window on the calling thread, which becomes its owner. FALSE when this
    // object already has a window.
    BOOL Create();

    // Override to run work before the window goes (the window still exists and still
    // accepts posts while the override runs), then call this base version, which removes
    // the window and drops the messages still queued for it. FALSE when there is none.
    virtual BOOL DestroyWindow();

    HWND GetSafeHwnd() const { return window.load(); }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

  protected:
    friend LRESULT DispatchToWindow(CWnd* target, UINT message, WPARAM wParam, LPARAM lParam);

    // Runs on the owner thread for every message posted to this window.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  private:
    std::atomic<HWND> window{nullptr};
};

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL IsWindow(HWND window);
// Runs the window's DestroyWindow (overrides included) on the calling thread.
BOOL DestroyWindow(HWND window);

// Queues WM_QUIT on the calling thread's queue: the loop that takes it returns.
void PostQuitMessage(int exitCode);

// The pumps work on the calling thread's queue. The two bounded pumps return FALSE when
// they took WM_QUIT (the caller should stop pumping), TRUE otherwise.
// Dispatches every message waiting now, and those that the handlers post meanwhile.
BOOL PumpWaitingMessages();
// Dispatches messages as they come for `milliseconds` (INFINITE: until WM_QUIT).
BOOL PumpMessages(DWORD milliseconds);
// Waits until a message is queued, `wakeFd` is readable (-1: none) or `milliseconds` pass,
// then dispatches every message waiting and those the handlers post meanwhile: a loop that
// looks at its state after each call wakes only when there is something to look at.
BOOL PumpNextMessages(DWORD milliseconds, int wakeFd);
// Dispatches until WM_QUIT and returns its exit code.
int RunMessageLoop();

// The modal loop of a box or dialog shown on the calling thread: dispatches its messages as
// they come, each to its window on this thread, until `doneFd` is readable (checked before
// the first message and after each one), so the thread's windows go on working while the box
// is open. Handlers run nested inside the caller's handler and may run another modal loop.
// A WM_QUIT taken meanwhile stops the dispatching; once `doneFd` is readable it goes back to
// the front of the queue, for the outer loop to take, and the result is FALSE (else TRUE).
BOOL PumpMessagesUntil(int doneFd);

// Readable (POLLIN) while the calling thread's queue holds messages. Owned by the queue;
// valid for the thread's life.
int GetMessageQueueFd();
