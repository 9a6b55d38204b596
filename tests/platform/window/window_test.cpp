/*
 * Tests windows whose messages are queued for the thread that created them and dispatched when
 * that thread pumps. A recording window stores each message with the thread that handled it, and
 * its hooks let a test act from inside a handler or just before destruction. Posts may come from
 * other threads, while the recorded vectors have no lock, because handlers run on the pumping
 * thread and the tests read them there. The later tests cover how pumps end: by a message, a
 * descriptor, a time limit or a quit.
 */
#include "platform/window/window.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Records every message it receives and the thread it ran on.
class RecordingWindow : public CWnd {
  public:
    std::vector<std::pair<UINT, WPARAM>> received;
    std::vector<std::thread::id> threads;
    std::function<void(UINT)> onMessage;
    std::function<void()> beforeDestroy;

    // The hook runs before the base call, while the handle is still valid.
    BOOL DestroyWindow() override {
        if (beforeDestroy) {
            beforeDestroy();
        }
        return CWnd::DestroyWindow();
    }

  protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM) override {
        received.emplace_back(message, wParam);
        threads.push_back(std::this_thread::get_id());
        if (onMessage) {
            onMessage(message);
        }
        return 0;
    }
};

// A zero timeout makes this a check that does not block; poll returns the number of ready
// descriptors, so 1 means this one.
bool Readable(int fd) {
    pollfd descriptor{.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&descriptor, 1, 0) == 1;
}

TEST(Window, PostsFromManyThreadsArriveOnTheOwnerInPostingOrder) {
    RecordingWindow window;
    ASSERT_TRUE(window.Create());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&window, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The message number names the poster and wParam carries its sequence: 102 with
                // wParam 0 is the first post of poster 2.
                EXPECT_TRUE(window.PostMessage(100 + t, static_cast<WPARAM>(i), 0));
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    // With the posters joined, all 2000 messages are queued before the pump starts. The queue's
    // descriptor must be readable now and quiet again once the pump has drained it.
    EXPECT_TRUE(Readable(GetMessageQueueFd()));
    EXPECT_TRUE(PumpWaitingMessages());
    EXPECT_FALSE(Readable(GetMessageQueueFd()));

    ASSERT_EQ(window.received.size(), static_cast<size_t>(kThreads * kPerThread));
    // Order is checked per poster, since the threads may interleave freely. next[p] holds the
    // sequence number expected from poster p and advances with each match.
    std::vector<WPARAM> next(kThreads, 0);
    for (const auto& [message, sequence] : window.received) {
        const int poster = static_cast<int>(message) - 100;
        ASSERT_GE(poster, 0);
        ASSERT_LT(poster, kThreads);
        EXPECT_EQ(sequence, next[poster]++) << "poster " << poster;
    }
    for (auto id : window.threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST(Window, MessagesPostedByAHandlerAreDispatchedInTheSamePump) {
    RecordingWindow window;
    ASSERT_TRUE(window.Create());
    // Message 1 is already queued when the handler for 118 posts 103, so the order is 118, 1, 103,
    // all within one pump call.
    window.onMessage = [&window](UINT message) {
        if (message == 118) {
            window.PostMessage(103);
        }
    };
    window.PostMessage(118);
    window.PostMessage(1);
    PumpWaitingMessages();
    ASSERT_EQ(window.received.size(), 3u);
    EXPECT_EQ(window.received[0].first, 118u);
    EXPECT_EQ(window.received[1].first, 1u);
    EXPECT_EQ(window.received[2].first, 103u);
}

TEST(Window, AnotherThreadPumpsOnlyItsOwnQueue) {
    RecordingWindow window;
    ASSERT_TRUE(window.Create());
    window.PostMessage(7);
    // The window belongs to the test's thread, so a pump on another thread must leave message 7 in
    // place.
    std::thread other([] { PumpWaitingMessages(); });
    other.join();
    EXPECT_TRUE(window.received.empty());
    PumpWaitingMessages();
    EXPECT_EQ(window.received.size(), 1u);
}

TEST(Window, DestroyHookRunsWhileTheWindowExistsAndLaterPostsAreHarmless) {
    RecordingWindow window;
    ASSERT_TRUE(window.Create());
    const HWND handle = window.GetSafeHwnd();
    bool existedInHook = false;
    window.beforeDestroy = [&] {
        existedInHook = IsWindow(handle) != FALSE;
        window.PostMessage(5);  // queued, then dropped with the window
    };
    window.PostMessage(4);
    // Destroying by handle must still go through the overridden method, or the hook would not run.
    // Messages 4 and 5 are both discarded undelivered, which is why the descriptor is no longer
    // readable.
    EXPECT_TRUE(DestroyWindow(handle));
    EXPECT_TRUE(existedInHook);
    EXPECT_FALSE(IsWindow(handle));
    EXPECT_FALSE(Readable(GetMessageQueueFd()));

    EXPECT_FALSE(window.PostMessage(6));
    EXPECT_FALSE(PostMessage(handle, 6, 0, 0));
    std::thread late([handle] { EXPECT_FALSE(PostMessage(handle, 8, 0, 0)); });
    late.join();
    PumpWaitingMessages();
    EXPECT_TRUE(window.received.empty());
    EXPECT_FALSE(window.DestroyWindow());
    EXPECT_FALSE(DestroyWindow(handle));
}

TEST(Window, HandlesOfDestroyedWindowsAreNeverReused) {
    HWND first = nullptr;
    {
        // The window goes out of scope without an explicit DestroyWindow. Its old handle must then
        // be refused, and a post to it must not reach the newer window.
        RecordingWindow window;
        ASSERT_TRUE(window.Create());
        first = window.GetSafeHwnd();
    }
    RecordingWindow second;
    ASSERT_TRUE(second.Create());
    EXPECT_NE(second.GetSafeHwnd(), first);
    EXPECT_FALSE(PostMessage(first, 1, 0, 0));
    PumpWaitingMessages();
    EXPECT_TRUE(second.received.empty());
}

TEST(Window, PumpForAWhileReceivesALatePost) {
    RecordingWindow window;
    ASSERT_TRUE(window.Create());
    window.onMessage = [](UINT) { PostQuitMessage(3); };
    std::thread poster([&window] { window.PostMessage(42); });
    // The quit posted by the handler ends the pump long before its limit.
    EXPECT_FALSE(PumpMessages(10000));
    poster.join();
    ASSERT_EQ(window.received.size(), 1u);
    EXPECT_EQ(window.received[0].first, 42u);
    // The earlier pump consumed the quit, so this one runs to its 1 ms limit and returns true.
    EXPECT_TRUE(PumpMessages(1));
}

// A loop that waits long between looks still wakes for the first message, for its own
// descriptor, and, with nothing to wake it, after its limit.
TEST(Window, PumpNextMessagesWakesForAMessageOrTheDescriptor) {
    using Clock = std::chrono::steady_clock;
    RecordingWindow window;
    ASSERT_TRUE(window.Create());
    std::thread poster([&window] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        window.PostMessage(7);
    });
    auto start = Clock::now();
    // The -1 means there is no extra descriptor to watch. True means that no quit was met, whether
    // a message, the descriptor or the limit ended the wait.
    EXPECT_TRUE(PumpNextMessages(60000, -1));
    poster.join();
    ASSERT_EQ(window.received.size(), 1u);
    EXPECT_EQ(window.received[0].first, 7u);
    // Returning within 30 seconds, well below the 60-second limit, shows that the post ended the
    // wait.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    std::thread waker([&wake] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(write(wake[1], "x", 1), 1);
    });
    start = Clock::now();
    EXPECT_TRUE(PumpNextMessages(60000, wake[0]));
    waker.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    // The count is still 1: the descriptor woke the pump without any message being dispatched.
    EXPECT_EQ(window.received.size(), 1u);
    close(wake[0]);
    close(wake[1]);

    start = Clock::now();
    EXPECT_TRUE(PumpNextMessages(20, -1));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Window, PumpNextMessagesStopsAtQuit) {
    // A quit needs no window. Posted beforehand, it ends the pump at once instead of after 60
    // seconds.
    PostQuitMessage(4);
    EXPECT_FALSE(PumpNextMessages(60000, -1));
}

TEST(Window, MessageLoopRunsUntilQuit) {
    RecordingWindow window;
    ASSERT_TRUE(window.Create());
    int handled = 0;
    window.onMessage = [&](UINT message) {
        // A plain int is enough, because the handler runs on the looping thread and the poster
        // only posts.
        ++handled;
        if (message == 2) {
            PostQuitMessage(9);
        }
    };
    std::thread poster([&window] {
        window.PostMessage(1);
        window.PostMessage(2);
    });
    // The loop returns the code given to PostQuitMessage. Message 1 is handled before message 2
    // asks for the quit, so both are counted.
    EXPECT_EQ(RunMessageLoop(), 9);
    poster.join();
    EXPECT_EQ(handled, 2);
}

TEST(Window, UnknownHandlesAreRefused) {
    EXPECT_FALSE(PostMessage(nullptr, 1, 0, 0));
    // This value is not a window's handle, so the call must refuse it without using it as a
    // pointer.
    EXPECT_FALSE(PostMessage(reinterpret_cast<HWND>(uintptr_t{0xdeadbeef}), 1, 0, 0));
    EXPECT_FALSE(IsWindow(nullptr));
    RecordingWindow window;
    // Before Create there is no handle to post to; once the window exists, a second Create is
    // refused.
    EXPECT_FALSE(window.PostMessage(1));
    EXPECT_TRUE(window.Create());
    EXPECT_FALSE(window.Create());
}

}  // namespace
