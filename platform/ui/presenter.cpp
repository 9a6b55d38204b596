#include "platform/ui/presenter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/window/window.h"

namespace {

class StandardErrorPresenter : public Presenter {
  public:
    int ShowMessageBox(const std::string& text, const std::string& caption, UINT) override {
        std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
        return IDOK;
    }
    void ShowDialog(const std::string& name, const std::string& text) override {
        std::fprintf(stderr, "[%s]\n%s\n", name.c_str(), text.c_str());
    }
};

struct PresenterSlot {
    std::recursive_mutex lock;  // held around each presenter call: they come one at a time
    Presenter* installed = nullptr;
    StandardErrorPresenter fallback;

    Presenter& Current() { return installed != nullptr ? *installed : fallback; }
};

PresenterSlot& Slot() {
    static PresenterSlot slot;
    return slot;
}

// One open box: `closedFd` turns readable once it is closed, `button` then holds the answer.
// Shared with the presenter's close callable, which may outlive MessageBox (a stray second
// call finds the box closed and does nothing).
class OpenBox {
  public:
    OpenBox() : closedFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~OpenBox() {
        if (closedFd >= 0) {
            close(closedFd);
        }
    }
    OpenBox(const OpenBox&) = delete;
    OpenBox& operator=(const OpenBox&) = delete;

    void Close(int chosen) {
        bool open = false;
        if (closed.compare_exchange_strong(open, true)) {
            button = chosen;
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t written = write(closedFd, &one, sizeof one);
        }
    }

    const int closedFd;
    std::atomic<int> button{IDOK};

  private:
    std::atomic<bool> closed{false};
};

}  // namespace

void SetPresenter(Presenter* presenter) {
    PresenterSlot& slot = Slot();
    std::lock_guard guard(slot.lock);
    slot.installed = presenter;
}

int MessageBox(const char* text, const char* caption, UINT type) {
    auto box = std::make_shared<OpenBox>();
    if (box->closedFd < 0) {
        return IDOK;  // no descriptor to wait on: answered as a user pressing OK would
    }
    {
        PresenterSlot& slot = Slot();
        std::lock_guard guard(slot.lock);
        slot.Current().OpenMessageBox(text != nullptr ? text : "",
                                      caption != nullptr ? caption : "", type,
                                      [box](int button) { box->Close(button); });
    }
    PumpMessagesUntil(box->closedFd);
    return box->button;
}

void ShowDialog(const std::string& name, const std::string& text) {
    PresenterSlot& slot = Slot();
    std::lock_guard guard(slot.lock);
    slot.Current().ShowDialog(name, text);
}
