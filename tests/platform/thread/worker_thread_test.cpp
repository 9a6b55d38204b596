#include "platform/thread/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/thread/mutex.h"

namespace {

struct Work {
    std::atomic<int> runs{0};
    CEvent mayFinish{TRUE, FALSE};
};

UINT CountAndWait(void* parameter) {
    auto* work = static_cast<Work*>(parameter);
    ++work->runs;
    WaitForSingleObject(&work->mayFinish, INFINITE);
    return 42;
}

TEST(WorkerThread, SuspendedThreadRunsOnlyOnceResumed) {
    Work work;
    std::unique_ptr<CWinThread> thread(
        AfxBeginThread(CountAndWait, &work, THREAD_PRIORITY_TIME_CRITICAL, 0, CREATE_SUSPENDED));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->Wait(20), WAIT_TIMEOUT);
    EXPECT_EQ(work.runs, 0);

    thread->ResumeThread();
    thread->ResumeThread();  // a second resume does not start it twice
    EXPECT_EQ(thread->Wait(20), WAIT_TIMEOUT);
    work.mayFinish.SetEvent();
    EXPECT_EQ(WaitForSingleObject(thread->FinishedEvent(), INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(thread->ExitCode(), 42u);
    EXPECT_EQ(work.runs, 1);
}

TEST(WorkerThread, DeletingANeverResumedThreadDiscardsIt) {
    Work work;
    delete AfxBeginThread(CountAndWait, &work, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    EXPECT_EQ(work.runs, 0);
}

TEST(WorkerThread, DeletingARunningThreadWaitsForIt) {
    Work work;
    auto* thread = AfxBeginThread(CountAndWait, &work);
    std::thread releaser([&] { work.mayFinish.SetEvent(); });
    delete thread;
    EXPECT_EQ(work.runs, 1);
    releaser.join();
}

TEST(Mutex, RecursiveAndBoundedFromAnotherThread) {
    CMutex mutex;
    ASSERT_TRUE(mutex.Lock());
    ASSERT_TRUE(mutex.Lock(0));  // the owner may lock again

    BOOL otherGotIt = TRUE;
    std::thread other([&] { otherGotIt = mutex.Lock(10); });
    other.join();
    EXPECT_FALSE(otherGotIt);

    mutex.Unlock();
    mutex.Unlock();
    std::thread later([&] {
        otherGotIt = mutex.Lock(10'000);
        if (otherGotIt) {
            mutex.Unlock();
        }
    });
    later.join();
    EXPECT_TRUE(otherGotIt);
}

}  // namespace
