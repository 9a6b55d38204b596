#pragma once
// The connections being served, so that the main thread can end them all at shutdown.
// Session threads add and remove themselves; the main thread interrupts and waits. One lock
// guards the set.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "apps/tarvo-server/server_connection.h"

class ConnectionTracker {
  public:
    void Add(const std::shared_ptr<ServerConnection>& connection);
    void Remove(const std::shared_ptr<ServerConnection>& connection);

    // Makes every pending receive and send fail, then waits until every session has ended.
    void InterruptAllAndWait();

  private:
    std::mutex lock;
    std::condition_variable emptied;
    std::set<std::shared_ptr<ServerConnection>> connections;  // guarded by lock
};
