/*
 * Keeps the set of live connections under one lock and signals when the last one is removed.
 */
#include "apps/tarvo-server/connection_tracker.h"

void ConnectionTracker::Add(const std::shared_ptr<ServerConnection>& connection) {
    const std::lock_guard<std::mutex> guard(lock);
    connections.insert(connection);
}

void ConnectionTracker::Remove(const std::shared_ptr<ServerConnection>& connection) {
    const std::lock_guard<std::mutex> guard(lock);
    connections.erase(connection);
    if (connections.empty()) {
        emptied.notify_all();
    }
}

void ConnectionTracker::InterruptAllAndWait() {
    std::unique_lock<std::mutex> guard(lock);
    for (const auto& connection : connections) {
        connection->Interrupt();
    }
    // The wait releases the lock, which lets the ending sessions call Remove; an empty set returns
    // at once.
    emptied.wait(guard, [this] { return connections.empty(); });
}
