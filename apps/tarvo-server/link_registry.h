#pragma once
// The links the server has open: one per command connection that was let in, each one user.
// A link carries the fields its greeting announced, which the client echoes when it opens
// the data connection of the same link, and the recordings its last play request selected.
// Session threads call the registry concurrently; its own lock guards the list of open
// links, and each link's lock guards its selection.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/tarvo-server/recording_catalog.h"

struct ServerLink {
    int32_t linkId = 0;
    std::string linkName;   // "LINK" and five hex digits of the id: the client's link number
    int32_t linkParam = 0;  // random, so that a data login cannot guess another user's link

    std::mutex lock;
    std::vector<Recording> selection;  // guarded by lock
    // The last play request's range, how many play requests came (so that a repeated
    // request is seen too) and whether the command connection ended; guarded by lock, and
    // `changed` is notified when any of them changes.
    RecordingTime from{};
    RecordingTime to{};
    uint64_t playRequests = 0;
    bool closed = false;
    std::condition_variable changed;
};

class LinkRegistry {
  public:
    // A new link while fewer than `maxUsers` are open, with *userCount the number open
    // including it; otherwise nullptr with *userCount the number open.
    std::shared_ptr<ServerLink> Open(int maxUsers, int* userCount);
    void Close(const std::shared_ptr<ServerLink>& link);
    // The open link whose greeting announced these fields, or nullptr.
    std::shared_ptr<ServerLink> Find(int32_t linkId, const std::string& linkName,
                                     int32_t linkParam);

  private:
    std::mutex lock;
    int32_t nextId = 1;                              // guarded by lock
    std::vector<std::shared_ptr<ServerLink>> links;  // guarded by lock
};
