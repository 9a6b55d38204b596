#include "platform/ui/presenter.h"

#include <cstdio>
#include <mutex>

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
    std::recursive_mutex lock;  // held while a box is shown: boxes come one at a time
    Presenter* installed = nullptr;
    StandardErrorPresenter fallback;

    Presenter& Current() { return installed != nullptr ? *installed : fallback; }
};

PresenterSlot& Slot() {
    static PresenterSlot slot;
    return slot;
}

}  // namespace

void SetPresenter(Presenter* presenter) {
    PresenterSlot& slot = Slot();
    std::lock_guard guard(slot.lock);
    slot.installed = presenter;
}

int MessageBox(const char* text, const char* caption, UINT type) {
    PresenterSlot& slot = Slot();
    std::lock_guard guard(slot.lock);
    return slot.Current().ShowMessageBox(text != nullptr ? text : "",
                                         caption != nullptr ? caption : "", type);
}

void ShowDialog(const std::string& name, const std::string& text) {
    PresenterSlot& slot = Slot();
    std::lock_guard guard(slot.lock);
    slot.Current().ShowDialog(name, text);
}
