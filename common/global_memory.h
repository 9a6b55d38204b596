#pragma once
// Global memory: the zero-filled blocks in which audio buffers pass from one part to
// another. A record of live blocks makes a free of an unknown or already freed address fail
// cleanly instead of corrupting the heap. Safe on any thread (one internal lock).

#include <cstddef>

#include "platform/win_types.h"

using HGLOBAL = void*;

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;

// A new block of `bytes` bytes (always zero-filled), or nullptr when memory runs out.
// A request of zero bytes yields a valid, distinct block of size zero.
HGLOBAL GlobalAlloc(UINT flags, size_t bytes);

// nullptr on success; the handle itself when it is not a live block.
HGLOBAL GlobalFree(HGLOBAL block);

// The size of a live block, 0 for anything else.
size_t GlobalSize(HGLOBAL block);

// The release rule for audio buffers handed between parts: a null buffer is ignored; a
// failed free writes "++Failed++ global free...\n" to the debugger output.
void ReleaseGlobalBuffer(HGLOBAL block);
