#pragma once
// CSoundClock: the one timer thread of the process that moves the cursors of every sound
// buffer. Each buffer's ring asks to be ticked at a time (its next notification, the
// device's next period, the end of a buffer that does not loop); the thread sleeps until
// the earliest of those times, ticks the rings that are due in the order of their times,
// and files the time each tick returns. A thousand rings that notify every 125 ms cost the
// process eight thousand short ticks a second, and one sleeping thread.
//
// Threads: any thread schedules or withdraws a client; the clock's own thread calls Tick.
// That thread (real-time where the process may have it) runs only while some client is
// filed: it ends when the queue empties and the next Schedule starts a new one, so a process
// whose buffers are all released keeps no thread of the sound layer. `lock` guards `queue`,
// `entries`, `ticking` and `running`. Tick runs without the clock's lock, so a client may hold its
// own lock while it calls Schedule; the client's lock is taken before the clock's, never after.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

class CSoundClockClient {
  public:
    using Clock = std::chrono::steady_clock;

    // Does what is due at `now`; returns when the client is due next (Clock::time_point::max()
    // when nothing is).
    virtual Clock::time_point Tick(Clock::time_point now) = 0;

  protected:
    ~CSoundClockClient() = default;
};

class CSoundClock {
  public:
    using Clock = CSoundClockClient::Clock;

    // The process's clock.
    static CSoundClock& Instance();

    // Ticks `client` at `due`, or sooner if it was due sooner already; Clock::time_point::max()
    // takes back what was filed.
    void Schedule(CSoundClockClient* client, Clock::time_point due);

    // Removes `client`; returns once no tick of it runs, so that it may be destroyed.
    void Withdraw(CSoundClockClient* client);

  private:
    using Queue = std::multimap<Clock::time_point, CSoundClockClient*>;

    CSoundClock() = default;
    void Run();
    // Files `client` at `due`, keeping an earlier time already filed.
    void File(CSoundClockClient* client, Clock::time_point due);
    // Takes `client` out of the queue (under `lock`); wakes the thread when none is left.
    void Remove(CSoundClockClient* client);

    std::mutex lock;
    std::condition_variable wake;       // the queue's first time moved earlier
    std::condition_variable tickEnded;  // `ticking` went back to null
    Queue queue;
    std::unordered_map<CSoundClockClient*, Queue::iterator> entries;
    CSoundClockClient* ticking = nullptr;  // the client whose Tick runs now
    bool tickingWithdrawn = false;         // it was withdrawn during its tick
    bool running = false;                  // a clock thread runs (and will see the queue)
};
