#pragma once

namespace vornhale::memory {

// Hands the heap's free pages back to the system. An engine that just walked every row of a
// large folder holds its peak until the allocator is asked; called after such work, not on a
// hot path (it walks the heap's free lists).
void releaseFree();

} // namespace vornhale::memory
