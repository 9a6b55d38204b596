#include "platform/sound/sound_clock.h"

#include <thread>

#include "platform/thread/worker_thread.h"

CSoundClock& CSoundClock::Instance() {
    // Never destroyed: buffers may be released by static destructors.
    static CSoundClock* clock = new CSoundClock;
    return *clock;
}

void CSoundClock::File(CSoundClockClient* client, Clock::time_point due) {
    const auto found = entries.find(client);
    if (found != entries.end()) {
        if (found->second->first <= due) {
            return;
        }
        queue.erase(found->second);
        entries.erase(found);
    }
    if (due == Clock::time_point::max()) {
        return;
    }
    const auto filed = queue.emplace(due, client);
    entries.emplace(client, filed);
    if (!running) {
        running = true;
        std::thread(&CSoundClock::Run, this).detach();
    } else if (filed == queue.begin()) {
        wake.notify_one();
    }
}

void CSoundClock::Remove(CSoundClockClient* client) {
    const auto found = entries.find(client);
    if (found != entries.end()) {
        queue.erase(found->second);
        entries.erase(found);
    }
    // The last buffer stopped: the clock's thread ends now, not at the time it slept for.
    if (queue.empty()) {
        wake.notify_one();
    }
}

void CSoundClock::Schedule(CSoundClockClient* client, Clock::time_point due) {
    std::lock_guard<std::mutex> held(lock);
    if (due == Clock::time_point::max()) {
        Remove(client);
        return;
    }
    File(client, due);
}

void CSoundClock::Withdraw(CSoundClockClient* client) {
    std::unique_lock<std::mutex> held(lock);
    Remove(client);
    if (ticking == client) {
        tickingWithdrawn = true;
        tickEnded.wait(held, [this, client] { return ticking != client; });
    }
}

void CSoundClock::Run() {
    // A tick is a bounded piece of work (a few copies and events), so a real-time level here
    // keeps the cursors on time without taking the cores from the threads that feed them.
    RaiseCurrentThread(THREAD_PRIORITY_TIME_CRITICAL);
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        if (queue.empty()) {
            running = false;
            return;
        }
        const Clock::time_point due = queue.begin()->first;
        const Clock::time_point now = Clock::now();
        if (now < due) {
            wake.wait_until(held, due);
            continue;
        }
        CSoundClockClient* client = queue.begin()->second;
        queue.erase(queue.begin());
        entries.erase(client);
        ticking = client;
        tickingWithdrawn = false;
        held.unlock();
        const Clock::time_point next = client->Tick(now);
        held.lock();
        if (!tickingWithdrawn) {
            File(client, next);
        }
        ticking = nullptr;
        tickEnded.notify_all();
    }
}
