// The message box of notification 113 is modal: while a presenter that waits for its user
// keeps it open, the control's window goes on handling notifications, so the 114 that the
// talk-back thread posts right after 113 stops talk-back before RecDeviceFail and
// CannotConnectBackToAudioServer fire.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "control/notifications.h"
#include "control_fixture.h"
#include "platform/window/window.h"
#include "tarvo/hqm_audio_events.h"

namespace {

// Keeps the box open, on a thread of its own, until it sees the capture engine stopped (its
// Stop signals blockDoneEvent first), then closes it; gives up after 10 s.
class WaitForStopPresenter : public Presenter {
  public:
    explicit WaitForStopPresenter(CAudioCapture& capture) : capture(capture) {}
    ~WaitForStopPresenter() override {
        if (user.joinable()) {
            user.join();
        }
    }
    int ShowMessageBox(const std::string&, const std::string&, UINT) override { return IDOK; }
    void OpenMessageBox(const std::string& text, const std::string&, UINT,
                        CloseBox close) override {
        shown.push_back(text);
        user = std::thread([this, close] {
            sawStop = WaitForSingleObject(&capture.blockDoneEvent, 10000) == WAIT_OBJECT_0;
            close(IDOK);
        });
    }
    void ShowDialog(const std::string&, const std::string&) override {}

    std::vector<std::string> shown;  // the host thread's alone
    std::atomic<bool> sawStop{false};

  private:
    CAudioCapture& capture;
    std::thread user;
};

TEST(DeviceBox, NotificationsPostedAfter113AreHandledWhileItsBoxIsOpen) {
    ControlFixture fixture;
    WaitForStopPresenter presenter(fixture.control->captureEngine);
    SetPresenter(&presenter);
    fixture.control->twoWayMeter.lastTick = 1234;
    std::thread talkbackThread([&] {
        // What the talk-back thread posts when the capture engine cannot be prepared.
        fixture.control->PostNotification(NOTIFY_REC_DEVICE_FAIL);
        fixture.control->PostNotification(NOTIFY_TALKBACK_STOP);
    });
    talkbackThread.join();
    PumpWaitingMessages();
    EXPECT_TRUE(presenter.sawStop);
    ASSERT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(presenter.shown[0].rfind("Please download DirectX at:\n", 0), 0u);
    EXPECT_EQ(fixture.EventNames(),
              (std::vector<std::string>{"RecDeviceFail()", "CannotConnectBackToAudioServer()"}));
    EXPECT_EQ(fixture.control->twoWayMeter.lastTick, 0u);  // 114 reset the meter
    SetPresenter(&fixture.presenter);
}

// A host that destroys the control's window from an event handler while the box is open
// stops everything; the box's handler then reports nothing more.
TEST(DeviceBox, AWindowDestroyedWhileTheBoxIsOpenReportsNothingAfterIt) {
    ControlFixture fixture;
    WaitForStopPresenter presenter(fixture.control->captureEngine);
    SetPresenter(&presenter);
    fixture.control->PostNotification(NOTIFY_REC_DEVICE_FAIL);
    fixture.control->PostNotification(NOTIFY_HQM_NO_RECORDINGS);
    class DestroyOnEvent : public CHQMAudioEventSink {
      public:
        explicit DestroyOnEvent(HWND window) : window(window) {}
        void HQMEvent(LONG, LONG, LONG, const char*) override { DestroyWindow(window); }

      private:
        HWND window;
    };
    auto* destroyer = new DestroyOnEvent(fixture.control->GetSafeHwnd());
    IConnectionPoint* point = nullptr;
    fixture.control->FindConnectionPoint(IID__DHQMAudioEvents, &point);
    DWORD cookie = 0;
    point->Advise(destroyer, &cookie);
    PumpWaitingMessages();  // the stop routine stops capture, which the presenter sees
    EXPECT_TRUE(presenter.sawStop);
    EXPECT_EQ(fixture.control->GetSafeHwnd(), nullptr);
    EXPECT_EQ(fixture.EventNames(), std::vector<std::string>{"HQMEvent(10,0,0,'')"});
    point->Unadvise(cookie);
    point->Release();
    destroyer->Release();
    SetPresenter(&fixture.presenter);
}

}  // namespace
