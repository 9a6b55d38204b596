#pragma once
// Worker threads. A thread is created suspended, may be given a priority, runs its
// procedure once resumed and never deletes itself: whoever owns the CWinThread waits for its
// end (Wait, or WaitForSingleObject on FinishedEvent) and deletes it. Deleting a thread that
// was never resumed discards it without running the procedure; deleting a running thread
// first waits for the procedure to return.

#include <memory>
#include <thread>

#include "platform/thread/event.h"

using AFX_THREADPROC = UINT (*)(void* parameter);

inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

inline constexpr DWORD CREATE_SUSPENDED = 0x4;

class CWinThread {
  public:
    CWinThread(AFX_THREADPROC procedure, void* parameter);
    ~CWinThread();
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    // Applied when the thread resumes (see RaiseCurrentThread).
    BOOL SetThreadPriority(int priority);

    // Starts a suspended thread; later calls do nothing. Returns the previous suspend count.
    DWORD ResumeThread();

    // WAIT_OBJECT_0 once the procedure has returned, WAIT_TIMEOUT before.
    DWORD Wait(DWORD milliseconds);

    // Set (manual reset) when the procedure has returned.
    CEvent* FinishedEvent() { return &finished; }

    UINT ExitCode() const { return exitCode; }

    // Worker threads whose procedure runs now, in the whole process (threads of the
    // standard library or the runtime, which are no CWinThread, are not counted).
    static size_t RunningCount();

  private:
    void Run();

    AFX_THREADPROC procedure;
    void* parameter;
    int priority = THREAD_PRIORITY_NORMAL;
    bool started = false;
    UINT exitCode = 0;
    CEvent finished{TRUE, FALSE};
    std::thread thread;
};

// Raises the calling thread to `priority`, where the process is allowed to, quietly. Above
// normal it asks for real-time (SCHED_FIFO) scheduling at a moderate level, 6 to 10 of 99,
// as sound servers do: far below the kernel's own threads, and only ever for threads that
// do a bounded piece of work per wake-up (a cursor step, a refill), so they cannot keep
// the normal threads that feed them from running. Where real time is refused, the lowest
// nice value down to -10 that RLIMIT_NICE allows; where neither is, normal priority.
void RaiseCurrentThread(int priority);

// Creates a thread as the original platform's AfxBeginThread does: with CREATE_SUSPENDED
// in `flags` it waits for ResumeThread, otherwise it starts at once. The stack size is the
// platform's default when 0.
CWinThread* AfxBeginThread(AFX_THREADPROC procedure, void* parameter,
                           int priority = THREAD_PRIORITY_NORMAL, UINT stackSize = 0,
                           DWORD flags = 0);
