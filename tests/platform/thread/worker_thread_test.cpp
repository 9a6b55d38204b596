/*
 * Checks how worker threads start, finish and are deleted, which scheduling they receive, and how
 * the mutex treats its owner and other threads. The lifecycle tests share a procedure that counts
 * its run and then blocks on an event, so the test decides when the thread may end. The data
 * handed to a thread lives on the test's stack, so the thread has to be over before that data goes
 * away.
 */
#include "platform/thread/worker_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/thread/mutex.h"

namespace {

struct Work {
    std::atomic<int> runs{0};
    // Manual reset keeps the release in force, so it works even when it is given before the
    // procedure reaches its wait.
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
    // mayFinish stays unset here, so a delete that started the procedure and waited for it would
    // hang.
    delete AfxBeginThread(CountAndWait, &work, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
    EXPECT_EQ(work.runs, 0);
}

TEST(WorkerThread, DeletingARunningThreadWaitsForIt) {
    Work work;
    auto* thread = AfxBeginThread(CountAndWait, &work);
    // The release has to come from another thread, because delete blocks this one until the
    // procedure returns.
    std::thread releaser([&] { work.mayFinish.SetEvent(); });
    delete thread;
    EXPECT_EQ(work.runs, 1);
    releaser.join();
}

TEST(WorkerThread, RunningCountHoldsThreadsWhileTheirProcedureRuns) {
    // The count is shared by all threads of the class, so the test compares against a starting
    // value instead of assuming zero.
    const size_t before = CWinThread::RunningCount();
    Work work;
    auto* thread = AfxBeginThread(CountAndWait, &work);
    // AfxBeginThread may return before the new thread runs; the count is read only once the
    // procedure is known to be inside.
    while (work.runs == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(CWinThread::RunningCount(), before + 1);
    work.mayFinish.SetEvent();
    ASSERT_EQ(thread->Wait(INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(CWinThread::RunningCount(), before);
    delete thread;
}

struct Scheduling {
    // The value -1 matches neither policy tested below, so a reading that was not stored fails the
    // test.
    int policy = -1;
    int level = -1;
};

UINT ReadScheduling(void* parameter) {
    auto* scheduling = static_cast<Scheduling*>(parameter);
    sched_param parameters{};
    pthread_getschedparam(pthread_self(), &scheduling->policy, &parameters);
    scheduling->level = parameters.sched_priority;
    return 0;
}

// Where real time is granted, the most urgent thread gets a moderate level, as sound servers
// use, far below the top; elsewhere it runs as a normal thread.
TEST(WorkerThread, ATimeCriticalThreadIsRealTimeAtAModerateLevelOrNormal) {
    for (const int priority : {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST,
                               THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_NORMAL}) {
        Scheduling scheduling;
        auto* thread = AfxBeginThread(ReadScheduling, &scheduling, priority);
        ASSERT_EQ(thread->Wait(INFINITE), WAIT_OBJECT_0);
        delete thread;
        if (priority == THREAD_PRIORITY_NORMAL) {
            EXPECT_EQ(scheduling.policy, SCHED_OTHER);
        } else if (scheduling.policy == SCHED_FIFO) {
            EXPECT_GE(scheduling.level, 6) << priority;
            EXPECT_LE(scheduling.level, 10) << priority;
        } else {
            EXPECT_EQ(scheduling.policy, SCHED_OTHER) << priority;
        }
    }
}

TEST(Mutex, RecursiveAndBoundedFromAnotherThread) {
    CMutex mutex;
    ASSERT_TRUE(mutex.Lock());
    ASSERT_TRUE(mutex.Lock(0));  // the owner may lock again

    // Starting from TRUE means the FALSE below must come from Lock itself. The attempt needs a
    // second thread, since the owner would simply lock again.
    BOOL otherGotIt = TRUE;
    std::thread other([&] { otherGotIt = mutex.Lock(10); });
    other.join();
    EXPECT_FALSE(otherGotIt);

    // Two locks were taken, so two unlocks are needed before another thread can get the mutex.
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
