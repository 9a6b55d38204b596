#pragma once
// Events and waits. An event is set or clear; an auto-reset event is cleared again by the one
// wait that it releases, a manual-reset event stays set until ResetEvent. Every operation is
// safe on any thread. All events share one internal lock, held only for a few instructions;
// each waiting thread has a condition variable of its own, so setting an event wakes only the
// threads that wait for it.

#include <vector>

#include "platform/win_types.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

struct EventWaiter;

class CEvent {
  public:
    CEvent(BOOL manualReset, BOOL initiallySet);
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    BOOL SetEvent();
    BOOL ResetEvent();

  private:
    friend DWORD WaitForMultipleObjectsOrDescriptors(DWORD, CEvent* const*, const int*, DWORD,
                                                     DWORD);

    const bool manualReset;
    bool signalled;                     // guarded by the shared event lock
    std::vector<EventWaiter*> waiters;  // guarded by the shared event lock
};

// Waits until one of `count` events is set or `milliseconds` pass (INFINITE: no limit).
// Returns WAIT_OBJECT_0 + i for the lowest index i that is set (an auto-reset event i is
// cleared; the others are left as they are), WAIT_TIMEOUT, or WAIT_FAILED for a null array,
// a null event or a count of 0.
DWORD WaitForMultipleObjects(DWORD count, CEvent* const* events, DWORD milliseconds);

// The same wait that also ends once one of `descriptorCount` descriptors is readable (data,
// the peer closed, an error): WAIT_OBJECT_0 + count + j for the first such j, an event set
// meanwhile taking precedence. A thread waiting so sleeps until then, with no look at a clock.
DWORD WaitForMultipleObjectsOrDescriptors(DWORD count, CEvent* const* events,
                                          const int* descriptors, DWORD descriptorCount,
                                          DWORD milliseconds);

DWORD WaitForSingleObject(CEvent* event, DWORD milliseconds);
