#pragma once
// CDataRateMeter: one data-rate meter, the bytes counted since the previous reading per
// whole second elapsed. The control holds one for received (one-way) and one for sent
// (two-way) audio.
// Example: 4000 bytes counted and a reading 2.5 s after the previous one gives 2000.0; a
// reading less than a second after it gives 0 and keeps the interval and its bytes open.
//
// Threads: any thread counts (waiting for the lock); the host's thread reads and resets,
// never waiting: a busy lock reads as no bytes and leaves them. Locks: `lock` guards
// `bytes` only, held for the update, never across anything else; `lastTick` and
// `tickSource` belong to the host's thread.

#include "common/system_time.h"
#include "common/thread_annotations.h"
#include "platform/thread/mutex.h"
#include "platform/win_types.h"

class CDataRateMeter {
  public:
    using TickSource = DWORD (*)();

    // Adds `count` bytes; wraps as a 32-bit counter would when nothing reads it for long.
    void Count(DWORD count) TARVO_EXCLUDES(lock);
    // The rate since the previous reading while `gate` is open; with the gate shut the
    // meter is emptied and 0 returned.
    float Read(BOOL gate) TARVO_EXCLUDES(lock);
    // Empties the meter and starts a new interval at the next reading.
    void Reset() TARVO_EXCLUDES(lock);

    CMutex lock;
    LONG bytes TARVO_GUARDED_BY(lock) = 0;
    DWORD lastTick = 0;  // 0: no interval open
    // GetTickCount; tests put a clock of their own.
    TickSource tickSource = GetTickCount;

  private:
    // Empties `bytes` when the lock is free at once.
    void TryEmpty() TARVO_EXCLUDES(lock);
};
