/*
 * Exercises event waits on one object, on several, and on events mixed with file descriptors:
 * which index ends a wait, what a successful wait clears and how time limits behave. A CEvent
 * takes its manual-reset flag first and its initial state second, and results are read as
 * WAIT_OBJECT_0 plus the position of whatever ended the wait. A limit of 0 makes a wait a poll, so
 * state can be checked without a second thread. Tests that do start threads join them before the
 * events go out of scope.
 */
#include "platform/thread/event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono;

TEST(Event, LowestSetIndexWinsAndOnlyItIsCleared) {
    CEvent stop(FALSE, FALSE), play(FALSE, FALSE), sync(FALSE, FALSE);
    CEvent* events[] = {&stop, &play, &sync};
    play.SetEvent();
    sync.SetEvent();
    // play (1) and sync (2) are both set. The first poll reports 1 and clears play alone, so the
    // second still finds sync, and the third finds nothing.
    EXPECT_EQ(WaitForMultipleObjects(3, events, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, 0), WAIT_TIMEOUT);

    stop.SetEvent();
    sync.SetEvent();
    EXPECT_EQ(WaitForMultipleObjects(3, events, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(3, events, 0), WAIT_OBJECT_0 + 2);
}

TEST(Event, AutoResetReleasesOneWaitManualResetStaysSet) {
    CEvent automatic(FALSE, TRUE);
    EXPECT_EQ(WaitForSingleObject(&automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(&automatic, 0), WAIT_TIMEOUT);

    CEvent manual(TRUE, FALSE);
    manual.SetEvent();
    EXPECT_EQ(WaitForSingleObject(&manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(&manual, 0), WAIT_OBJECT_0);
    manual.ResetEvent();
    EXPECT_EQ(WaitForSingleObject(&manual, 0), WAIT_TIMEOUT);
}

TEST(Event, TimeLimitIsKept) {
    CEvent never(FALSE, FALSE);
    const auto start = steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(&never, 50), WAIT_TIMEOUT);
    EXPECT_GE(steady_clock::now() - start, milliseconds(50));
}

TEST(Event, ASetFromAnotherThreadWakesAnUnboundedWait) {
    CEvent first(FALSE, FALSE), second(FALSE, FALSE);
    CEvent* events[] = {&first, &second};
    // The set may come before or after the main thread begins to wait. Both orders pass, because
    // an auto-reset event stays set until a wait consumes it.
    std::thread setter([&] { second.SetEvent(); });
    EXPECT_EQ(WaitForMultipleObjects(2, events, INFINITE), WAIT_OBJECT_0 + 1);
    setter.join();
}

TEST(Event, ManualResetEventReleasesEveryWaiter) {
    CEvent open(TRUE, FALSE);
    CEvent done[3] = {{FALSE, FALSE}, {FALSE, FALSE}, {FALSE, FALSE}};
    std::thread waiters[3];
    for (int i = 0; i < 3; ++i) {
        waiters[i] = std::thread([&, i] {
            // The 30-second limits turn a missed wake-up into a failure instead of a hang. The
            // event is not reset, so a waiter that arrives after SetEvent gets through as well.
            if (WaitForSingleObject(&open, 30'000) == WAIT_OBJECT_0) {
                done[i].SetEvent();
            }
        });
    }
    open.SetEvent();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WaitForSingleObject(&done[i], 30'000), WAIT_OBJECT_0) << i;
        waiters[i].join();
    }
}

TEST(Event, AWaitWithDescriptorsEndsForAnEventADescriptorOrItsLimit) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    CEvent stop(FALSE, FALSE);
    CEvent* events[] = {&stop};
    const int descriptors[] = {pipeEnds[0]};
    auto start = steady_clock::now();
    EXPECT_EQ(WaitForMultipleObjectsOrDescriptors(1, events, descriptors, 1, 30), WAIT_TIMEOUT);
    EXPECT_GE(steady_clock::now() - start, milliseconds(30));

    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        stop.SetEvent();
    });
    EXPECT_EQ(WaitForMultipleObjectsOrDescriptors(1, events, descriptors, 1, INFINITE),
              WAIT_OBJECT_0);
    setter.join();

    std::thread writer([&] {
        std::this_thread::sleep_for(milliseconds(20));
        ASSERT_EQ(write(pipeEnds[1], "x", 1), 1);
    });
    // Descriptors are numbered after the events, so with one event the first descriptor reports
    // WAIT_OBJECT_0 + 1. The byte is not read, which keeps the pipe readable for the polls below.
    EXPECT_EQ(WaitForMultipleObjectsOrDescriptors(1, events, descriptors, 1, INFINITE),
              WAIT_OBJECT_0 + 1);
    writer.join();
    // A wait with no time left still looks at the descriptor; a set event goes first.
    EXPECT_EQ(WaitForMultipleObjectsOrDescriptors(1, events, descriptors, 1, 0), WAIT_OBJECT_0 + 1);
    stop.SetEvent();
    EXPECT_EQ(WaitForMultipleObjectsOrDescriptors(1, events, descriptors, 1, 0), WAIT_OBJECT_0);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

TEST(Event, BadArgumentsFail) {
    CEvent event(FALSE, TRUE);
    CEvent* withNull[] = {&event, nullptr};
    EXPECT_EQ(WaitForMultipleObjects(0, withNull, 0), WAIT_FAILED);
    // The first event is already set, yet the null entry behind it still fails the call.
    EXPECT_EQ(WaitForMultipleObjects(2, withNull, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(1, nullptr, 0), WAIT_FAILED);
}

}  // namespace
