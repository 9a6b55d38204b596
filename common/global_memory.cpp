/*
 * Hands out zero-filled heap blocks and records each address with its requested size in one map
 * shared by all callers. Freeing and size queries look in that map first, so an address it does
 * not hold never reaches the C heap.
 */
#include "common/global_memory.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/debug/debug_output.h"

namespace {

struct LiveBlocks {
    std::mutex lock;
    std::unordered_map<void*, size_t> sizes;  // guarded by lock
};

LiveBlocks& Blocks() {
    static LiveBlocks* blocks = new LiveBlocks;  // never destroyed: frees may come at exit
    return *blocks;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT /*flags*/, size_t bytes) {
    // calloc may return null for zero bytes, which would read as out of memory, so one byte is
    // taken while the record keeps size 0.
    void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (block == nullptr) {
        return nullptr;
    }
    LiveBlocks& blocks = Blocks();
    std::lock_guard guard(blocks.lock);
    blocks.sizes.emplace(block, bytes);
    return block;
}

HGLOBAL GlobalFree(HGLOBAL block) {
    LiveBlocks& blocks = Blocks();
    {
        // The entry goes before the memory: once freed, the address could be handed to another
        // thread, whose new entry this erase would then remove.
        std::lock_guard guard(blocks.lock);
        if (blocks.sizes.erase(block) == 0) {
            return block;
        }
    }
    std::free(block);
    return nullptr;
}

size_t GlobalSize(HGLOBAL block) {
    LiveBlocks& blocks = Blocks();
    std::lock_guard guard(blocks.lock);
    const auto found = blocks.sizes.find(block);
    return found == blocks.sizes.end() ? 0 : found->second;
}

void ReleaseGlobalBuffer(HGLOBAL block) {
    if (block == nullptr) {
        return;
    }
    if (GlobalFree(block) != nullptr) {
        OutputDebugString("++Failed++ global free...\n");
    }
}
