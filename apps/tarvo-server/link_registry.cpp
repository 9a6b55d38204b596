/*
 * Keeps the list of open links: Open adds one while there is room, Find matches a data login to
 * it, and Close takes it out and wakes whoever waits on it. Links are handed out as shared
 * pointers, so one that Close removed stays valid for a session still holding it.
 */
#include "apps/tarvo-server/link_registry.h"

#include <algorithm>
#include <cstdio>
#include <random>

std::shared_ptr<ServerLink> LinkRegistry::Open(int maxUsers, int* userCount) {
    const std::lock_guard<std::mutex> guard(lock);
    if (static_cast<int>(links.size()) >= maxUsers) {
        *userCount = static_cast<int>(links.size());
        return nullptr;
    }
    auto link = std::make_shared<ServerLink>();
    link->linkId = nextId++;
    char name[16];
    // The mask keeps the name to nine characters, which fit the buffer: id 26 gives LINK0001A.
    std::snprintf(name, sizeof name, "LINK%05X", static_cast<unsigned>(link->linkId) & 0xFFFFF);
    link->linkName = name;
    std::random_device random;
    link->linkParam = static_cast<int32_t>(random());
    links.push_back(link);
    *userCount = static_cast<int>(links.size());
    return link;
}

void LinkRegistry::Close(const std::shared_ptr<ServerLink>& link) {
    {
        const std::lock_guard<std::mutex> guard(lock);
        links.erase(std::remove(links.begin(), links.end(), link), links.end());
    }
    {
        const std::lock_guard<std::mutex> guard(link->lock);
        // Set under the link's lock, so that a thread which tests it before waiting on `changed`
        // cannot miss the wake-up.
        link->closed = true;
    }
    link->changed.notify_all();
}

std::shared_ptr<ServerLink> LinkRegistry::Find(int32_t linkId, const std::string& linkName,
                                               int32_t linkParam) {
    const std::lock_guard<std::mutex> guard(lock);
    for (const std::shared_ptr<ServerLink>& link : links) {
        if (link->linkId == linkId && link->linkName == linkName && link->linkParam == linkParam) {
            return link;
        }
    }
    return nullptr;
}
