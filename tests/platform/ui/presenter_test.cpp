// Message boxes are modal: while an opened box waits for its user, the asking thread's windows
// go on handling their messages; WM_QUIT waits for the box; boxes nest.

#include "platform/ui/presenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread/event.h"
#include "platform/window/window.h"

namespace {

class TestWindow : public CWnd {
  public:
    std::vector<UINT> received;
    std::function<void(UINT)> onMessage;

  protected:
    LRESULT WindowProc(UINT message, WPARAM, LPARAM) override {
        received.push_back(message);
        if (onMessage) {
            onMessage(message);
        }
        return 0;
    }
};

// Keeps every box open until the test closes it, from any thread, as a user would. A watchdog
// closes what is still open after 10 s and says so, so that a broken loop fails, not hangs.
class WaitingPresenter : public Presenter {
  public:
    WaitingPresenter()
        : watchdog([this] {
              if (WaitForSingleObject(&finished, 10000) != WAIT_OBJECT_0) {
                  timedOut = true;
                  while (CloseNext(0)) {
                  }
              }
          }) {}
    ~WaitingPresenter() override {
        finished.SetEvent();
        watchdog.join();
    }
    int ShowMessageBox(const std::string&, const std::string&, UINT) override { return IDOK; }
    void OpenMessageBox(const std::string& text, const std::string&, UINT,
                        CloseBox close) override {
        std::lock_guard guard(lock);
        opened.push_back(text);
        open.push_back(std::move(close));
        openedEvent.SetEvent();
    }
    void ShowDialog(const std::string&, const std::string&) override {}

    // Closes the newest box still open; false when none is.
    bool CloseNext(int button) {
        CloseBox close;
        {
            std::lock_guard guard(lock);
            if (open.empty()) {
                return false;
            }
            close = std::move(open.back());
            open.pop_back();
        }
        close(button);
        return true;
    }
    // Waits until `count` boxes were opened in all.
    bool WaitOpened(size_t count) {
        for (;;) {
            {
                std::lock_guard guard(lock);
                if (opened.size() >= count) {
                    return true;
                }
            }
            if (WaitForSingleObject(&openedEvent, 10000) != WAIT_OBJECT_0) {
                return false;
            }
        }
    }
    std::vector<std::string> Opened() {
        std::lock_guard guard(lock);
        return opened;
    }

    std::atomic<bool> timedOut{false};

  private:
    std::mutex lock;
    std::vector<std::string> opened;  // guarded by lock
    std::vector<CloseBox> open;       // guarded by lock
    CEvent openedEvent{FALSE, FALSE};
    CEvent finished{TRUE, FALSE};
    std::thread watchdog;
};

struct InstalledPresenter {
    explicit InstalledPresenter(Presenter& presenter) { SetPresenter(&presenter); }
    ~InstalledPresenter() { SetPresenter(nullptr); }
};

constexpr UINT kNotice = 0x501;
constexpr UINT kAskAgain = 0x502;

TEST(Presenter, WhileABoxIsOpenTheAskingThreadsWindowsGoOnHandlingMessages) {
    WaitingPresenter presenter;
    InstalledPresenter installed(presenter);
    TestWindow window;
    ASSERT_TRUE(window.Create());
    // The notice comes from another thread once the box is open; its handler closes the box.
    window.onMessage = [&](UINT message) {
        if (message == kNotice) {
            presenter.CloseNext(7);
        }
    };
    std::thread poster([&] {
        presenter.WaitOpened(1);
        window.PostMessage(kNotice);
    });
    EXPECT_EQ(MessageBox("text", "caption", MB_OK), 7);
    poster.join();
    EXPECT_FALSE(presenter.timedOut);
    EXPECT_EQ(window.received, std::vector<UINT>{kNotice});
    EXPECT_EQ(presenter.Opened(), std::vector<std::string>{"text"});
}

TEST(Presenter, ABoxAnsweredAtOnceHandlesNothingMeanwhile) {
    struct AtOnce : Presenter {
        int ShowMessageBox(const std::string&, const std::string&, UINT) override { return 3; }
        void ShowDialog(const std::string&, const std::string&) override {}
    } presenter;
    InstalledPresenter installed(presenter);
    TestWindow window;
    ASSERT_TRUE(window.Create());
    window.PostMessage(kNotice);
    EXPECT_EQ(MessageBox("text", "caption", MB_OK), 3);
    EXPECT_TRUE(window.received.empty());
    PumpWaitingMessages();
    EXPECT_EQ(window.received, std::vector<UINT>{kNotice});
}

TEST(Presenter, QuitDuringABoxWaitsForItAndThenEndsTheOuterLoop) {
    WaitingPresenter presenter;
    InstalledPresenter installed(presenter);
    TestWindow window;
    ASSERT_TRUE(window.Create());
    int answer = 0;
    window.onMessage = [&](UINT message) {
        if (message == kAskAgain) {
            PostQuitMessage(5);
            window.PostMessage(kNotice);  // behind the quit: the outer loop never gets to it
            std::thread user([&] {
                presenter.WaitOpened(1);
                presenter.CloseNext(7);
            });
            answer = MessageBox("box", "caption", MB_OK);
            user.join();
        }
    };
    window.PostMessage(kAskAgain);
    EXPECT_EQ(RunMessageLoop(), 5);
    EXPECT_EQ(answer, 7);
    EXPECT_EQ(window.received, std::vector<UINT>{kAskAgain});
    PumpWaitingMessages();
    EXPECT_EQ(window.received, (std::vector<UINT>{kAskAgain, kNotice}));
    EXPECT_FALSE(presenter.timedOut);
}

TEST(Presenter, ABoxAskedForInsideAnotherBoxsLoopIsOpenAtTheSameTimeAndReturnsFirst) {
    WaitingPresenter presenter;
    InstalledPresenter installed(presenter);
    TestWindow window;
    ASSERT_TRUE(window.Create());
    int inner = 0;
    std::thread user;
    window.onMessage = [&](UINT message) {
        if (message == kAskAgain) {
            user = std::thread([&] {
                presenter.WaitOpened(2);
                presenter.CloseNext(2);  // the inner box
                presenter.CloseNext(1);  // the outer box
            });
            inner = MessageBox("inner", "caption", MB_OK);
        }
    };
    window.PostMessage(kAskAgain);
    const int outer = MessageBox("outer", "caption", MB_OK);
    user.join();
    EXPECT_EQ(inner, 2);
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(presenter.Opened(), (std::vector<std::string>{"outer", "inner"}));
    EXPECT_FALSE(presenter.timedOut);
}

}  // namespace
