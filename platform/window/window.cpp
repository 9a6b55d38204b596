/*
 * Gives each thread a message queue and each window a numeric handle, and runs the loops that pass
 * queued messages to WindowProc. A post looks the handle up in a shared table and appends to the
 * queue of the thread that created the window. That thread takes messages one at a time under the
 * table lock but dispatches them with the lock released, so a handler may itself post messages or
 * create and destroy windows. An eventfd beside each queue lets the loops sleep in poll until
 * there is work.
 */
#include "platform/window/window.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/thread/event.h"

namespace {

struct QueuedMessage {
    HWND window;  // null for WM_QUIT
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// The queue of one thread. `eventFd` counts 1 while `messages` is non-empty and 0 otherwise.
struct ThreadQueue {
    ThreadQueue() : eventFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~ThreadQueue() {
        if (eventFd >= 0) {
            close(eventFd);
        }
    }
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    std::deque<QueuedMessage> messages;  // guarded by TableLock()
    const int eventFd;
};

// Does not own the window object. The shared queue stays valid even if the creating thread ends
// while its window is still in the table.
struct WindowEntry {
    CWnd* object;
    std::shared_ptr<ThreadQueue> queue;
};

std::mutex& TableLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: windows may outlive statics
    return *lock;
}

// Guarded by TableLock(). Window handles count up from 1 and are never reused, so a stale
// handle can never reach a newer window.
std::unordered_map<uintptr_t, WindowEntry>& Windows() {
    static auto* windows = new std::unordered_map<uintptr_t, WindowEntry>;
    return *windows;
}
// Read and advanced under TableLock(). Starting at 1 leaves the null handle free to mean no
// window.
uintptr_t nextHandle = 1;

std::shared_ptr<ThreadQueue>& CurrentQueue() {
    thread_local std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
    return queue;
}

uintptr_t HandleValue(HWND window) {
    return reinterpret_cast<uintptr_t>(window);
}

// With TableLock() held.
void Enqueue(ThreadQueue& queue, const QueuedMessage& message) {
    // Written only when the queue goes from empty to non-empty, which keeps the counter at 1.
    // Three posts in a row write once, and the take that removes the third message reads the
    // counter back to 0.
    if (queue.messages.empty()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(queue.eventFd, &one, sizeof one);
    }
    queue.messages.push_back(message);
}

// With TableLock() held: keeps the descriptor readable exactly while messages wait.
void DrainIfEmpty(ThreadQueue& queue) {
    // May run when the queue was empty all along; the non-blocking read then fails at once and
    // changes nothing.
    if (queue.messages.empty()) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t got = read(queue.eventFd, &count, sizeof count);
    }
}

// With TableLock() held.
void RemoveWindow(uintptr_t handle) {
    auto found = Windows().find(handle);
    if (found == Windows().end()) {
        return;
    }
    ThreadQueue& queue = *found->second.queue;
    std::erase_if(queue.messages,
                  [handle](const QueuedMessage& m) { return HandleValue(m.window) == handle; });
    // Done before the erase, which may drop the last reference to the queue.
    DrainIfEmpty(queue);
    Windows().erase(found);
}

// Takes the oldest message of the calling thread's queue and resolves its window.
bool TakeMessage(QueuedMessage* taken, CWnd** target) {
    ThreadQueue& queue = *CurrentQueue();
    std::lock_guard guard(TableLock());
    if (queue.messages.empty()) {
        return false;
    }
    *taken = queue.messages.front();
    queue.messages.pop_front();
    DrainIfEmpty(queue);
    *target = nullptr;
    // The target stays null for WM_QUIT or a window no longer in the table. The message still
    // counts as taken, so callers must test the target before dispatching.
    if (taken->window != nullptr) {
        auto found = Windows().find(HandleValue(taken->window));
        if (found != Windows().end()) {
            *target = found->second.object;
        }
    }
    return true;
}

// Dispatches what waits; FALSE when WM_QUIT was taken (its exit code in *exitCode).
bool DispatchWaiting(int* exitCode) {
    QueuedMessage message{};
    CWnd* target = nullptr;
    // Also handles messages that the handlers post to this thread meanwhile. Messages behind a
    // WM_QUIT stay queued.
    while (TakeMessage(&message, &target)) {
        if (message.window == nullptr && message.message == WM_QUIT) {
            *exitCode = static_cast<int>(message.wParam);
            return false;
        }
        if (target != nullptr) {
            DispatchToWindow(target, message.message, message.wParam, message.lParam);
        }
    }
    return true;
}

// With TableLock() held: WM_QUIT back at the front, for the loop that called the modal one.
void RequeueQuit(ThreadQueue& queue, int exitCode) {
    // A non-empty queue has its counter at 1 already; a second write would break the one-count
    // rule that Enqueue keeps.
    if (queue.messages.empty()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(queue.eventFd, &one, sizeof one);
    }
    queue.messages.push_front(QueuedMessage{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
}

// False on timeout and also when poll fails or is interrupted, so a caller passing -1 has to
// repeat the call.
bool Readable(int fd, int timeoutMs) {
    pollfd descriptor{.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&descriptor, 1, timeoutMs) > 0 && (descriptor.revents & POLLIN) != 0;
}

void WaitForMessages(int timeoutMs) {
    pollfd descriptor{.fd = CurrentQueue()->eventFd, .events = POLLIN, .revents = 0};
    poll(&descriptor, 1, timeoutMs);
}

}  // namespace

LRESULT DispatchToWindow(CWnd* target, UINT message, WPARAM wParam, LPARAM lParam) {
    return target->WindowProc(message, wParam, lParam);
}

CWnd::~CWnd() {
    // The exchange hands the handle to one caller only, so a window destroyed earlier is not
    // removed a second time.
    const HWND handle = window.exchange(nullptr);
    if (handle != nullptr) {
        std::lock_guard guard(TableLock());
        RemoveWindow(HandleValue(handle));
    }
}

BOOL CWnd::Create() {
    if (window.load() != nullptr) {
        return FALSE;
    }
    // Binds the window to the calling thread: its messages are handled by the loops that this
    // thread runs.
    std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    std::lock_guard guard(TableLock());
    const uintptr_t handle = nextHandle++;
    Windows().emplace(handle, WindowEntry{this, std::move(queue)});
    window.store(reinterpret_cast<HWND>(handle));
    return TRUE;
}

BOOL CWnd::DestroyWindow() {
    const HWND handle = window.exchange(nullptr);
    if (handle == nullptr) {
        return FALSE;
    }
    std::lock_guard guard(TableLock());
    RemoveWindow(HandleValue(handle));
    return TRUE;
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return ::PostMessage(window.load(), message, wParam, lParam);
}

LRESULT CWnd::WindowProc(UINT, WPARAM, LPARAM) {
    return 0;
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (window == nullptr) {
        return FALSE;
    }
    std::lock_guard guard(TableLock());
    auto found = Windows().find(HandleValue(window));
    // The window was destroyed; the message is dropped and the sender learns of it from FALSE.
    if (found == Windows().end()) {
        return FALSE;
    }
    Enqueue(*found->second.queue, QueuedMessage{window, message, wParam, lParam});
    return TRUE;
}

BOOL IsWindow(HWND window) {
    std::lock_guard guard(TableLock());
    return Windows().contains(HandleValue(window)) ? TRUE : FALSE;
}

BOOL DestroyWindow(HWND window) {
    CWnd* object = nullptr;
    {
        std::lock_guard guard(TableLock());
        auto found = Windows().find(HandleValue(window));
        if (found == Windows().end()) {
            return FALSE;
        }
        object = found->second.object;
    }
    // Called after the table lock is released, because the member takes the same non-recursive
    // lock again.
    return object->DestroyWindow();
}

void PostQuitMessage(int exitCode) {
    ThreadQueue& queue = *CurrentQueue();
    std::lock_guard guard(TableLock());
    // Queued behind the messages already waiting, so those are dispatched before the loop ends.
    Enqueue(queue, QueuedMessage{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
}

BOOL PumpWaitingMessages() {
    int exitCode = 0;
    return DispatchWaiting(&exitCode) ? TRUE : FALSE;
}

BOOL PumpMessages(DWORD milliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    int exitCode = 0;
    for (;;) {
        if (!DispatchWaiting(&exitCode)) {
            return FALSE;
        }
        // Without a limit the loop ends only through WM_QUIT.
        if (milliseconds == INFINITE) {
            WaitForMessages(-1);
            continue;
        }
        // Rounded down, so a remainder under 1 ms counts as time up rather than causing repeated
        // zero-length polls.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return TRUE;
        }
        WaitForMessages(static_cast<int>(left.count()));
    }
}

BOOL PumpNextMessages(DWORD milliseconds, int wakeFd) {
    // The queue's descriptor is readable while messages wait, so waiting ones end the wait.
    pollfd descriptors[2] = {{.fd = CurrentQueue()->eventFd, .events = POLLIN, .revents = 0},
                             {.fd = wakeFd, .events = POLLIN, .revents = 0}};
    // At most one wait, whose outcome does not matter: whatever is queued afterwards gets
    // dispatched. A negative wakeFd is left out of the poll. It is watched but not read here, so
    // it stays readable until someone else drains it.
    poll(descriptors, wakeFd < 0 ? 1 : 2,
         milliseconds == INFINITE ? -1 : static_cast<int>(milliseconds));
    int exitCode = 0;
    return DispatchWaiting(&exitCode) ? TRUE : FALSE;
}

int RunMessageLoop() {
    int exitCode = 0;
    while (DispatchWaiting(&exitCode)) {
        WaitForMessages(-1);
    }
    return exitCode;
}

BOOL PumpMessagesUntil(int doneFd) {
    const std::shared_ptr<ThreadQueue> queue = CurrentQueue();
    QueuedMessage message{};
    CWnd* target = nullptr;
    // Checked before each message, so once doneFd is readable the remaining messages are left for
    // the outer loop. The descriptor is not drained.
    while (!Readable(doneFd, 0)) {
        if (!TakeMessage(&message, &target)) {
            pollfd descriptors[2] = {{.fd = doneFd, .events = POLLIN, .revents = 0},
                                     {.fd = queue->eventFd, .events = POLLIN, .revents = 0}};
            poll(descriptors, 2, -1);
            continue;
        }
        if (message.window == nullptr && message.message == WM_QUIT) {
            // After WM_QUIT nothing more is dispatched, but the call still may not return before
            // doneFd is readable. The loop repeats the wait if a signal interrupts it.
            while (!Readable(doneFd, -1)) {
            }
            std::lock_guard guard(TableLock());
            // Put back only after the wait, at the front, so the outer loop meets the quit before
            // anything posted in the meantime.
            RequeueQuit(*queue, static_cast<int>(message.wParam));
            return FALSE;
        }
        if (target != nullptr) {
            DispatchToWindow(target, message.message, message.wParam, message.lParam);
        }
    }
    return TRUE;
}

// Meant for polling only. Reading it would clear the counter while messages wait, and Enqueue
// would not signal again until the queue had been emptied.
int GetMessageQueueFd() {
    return CurrentQueue()->eventFd;
}
