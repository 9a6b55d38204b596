/*
 * Runs a procedure on a std::thread that is created only on resume, so the priority can be stored
 * beforehand and applied by the new thread to itself. Run reports the end through the exit code,
 * the running count and the `finished` event, which Wait sleeps on.
 */
#include "platform/thread/worker_thread.h"

#include <algorithm>
#include <atomic>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The real-time levels: TIME_CRITICAL gets the highest, the others one step each below it.
constexpr int kRealTimeTop = 10;
constexpr int kRealTimeBottom = 6;

std::atomic<size_t> runningWorkers{0};

}  // namespace

void RaiseCurrentThread(int priority) {
    if (priority <= THREAD_PRIORITY_NORMAL) {
        return;
    }
    sched_param parameters{};
    // HIGHEST (2) gives 6 + 2 - 1 = 7; values below TIME_CRITICAL are capped at 9, which keeps
    // level 10 for TIME_CRITICAL alone.
    parameters.sched_priority =
        priority >= THREAD_PRIORITY_TIME_CRITICAL
            ? kRealTimeTop
            : std::min(kRealTimeTop - 1, kRealTimeBottom + priority - THREAD_PRIORITY_ABOVE_NORMAL);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0) {
        return;
    }
    // Without real-time rights, a lower nice value for this thread alone (Linux keeps nice
    // per thread); RLIMIT_NICE bounds how far an unprivileged process may go.
    const pid_t threadId = static_cast<pid_t>(syscall(SYS_gettid));
    // Starts at the strongest value and weakens it step by step, keeping the first one the system
    // accepts.
    for (int nice = -10; nice < 0; ++nice) {
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), nice) == 0) {
            return;
        }
    }
}

CWinThread::CWinThread(AFX_THREADPROC procedure, void* parameter)
    : procedure(procedure), parameter(parameter) {}

CWinThread::~CWinThread() {
    // A thread that was never resumed has nothing to join.
    if (thread.joinable()) {
        thread.join();
    }
}

BOOL CWinThread::SetThreadPriority(int newPriority) {
    // Only stored: Run reads it once at its start, so a change after that has no effect.
    priority = newPriority;
    return TRUE;
}

DWORD CWinThread::ResumeThread() {
    if (started) {
        return 0;
    }
    started = true;
    thread = std::thread(&CWinThread::Run, this);
    return 1;
}

DWORD CWinThread::Wait(DWORD milliseconds) {
    return WaitForSingleObject(&finished, milliseconds);
}

size_t CWinThread::RunningCount() {
    return runningWorkers.load();
}

void CWinThread::Run() {
    ++runningWorkers;
    RaiseCurrentThread(priority);
    exitCode = procedure(parameter);
    // The count and the exit code are settled before the event is set, so a thread released by
    // Wait already sees both.
    --runningWorkers;
    finished.SetEvent();
}

CWinThread* AfxBeginThread(AFX_THREADPROC procedure, void* parameter, int priority,
                           UINT /*stackSize*/, DWORD flags) {
    auto* thread = new CWinThread(procedure, parameter);
    thread->SetThreadPriority(priority);
    if ((flags & CREATE_SUSPENDED) == 0) {
        thread->ResumeThread();
    }
    return thread;
}
