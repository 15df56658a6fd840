#pragma once

#include <cstddef>

namespace vornhale::memory {

// Hands the heap's free pages back to the system. An engine that just walked every row of a
// large folder holds its peak until the allocator is asked; called after such work, not on a
// hot path (it walks the heap's free lists).
void releaseFree();

// The allocator's thresholds for a long-running process, set once before its threads start.
// Left to itself the allocator raises both after the first large block is freed: from then on
// blocks of up to 32 MiB come from the heaps of the threads' arenas, and an arena's free top
// of up to 64 MiB is kept, which no releaseFree gives back. A process whose threads upload
// parts of many MiB ended up holding that much free memory in each arena.
inline constexpr std::size_t ownMappingFrom = std::size_t(1) << 20; // blocks this large get mappings of their own
inline constexpr std::size_t keptFreeTop = std::size_t(2) << 20;    // an arena's free top kept beyond this goes back
void boundHeap();

} // namespace vornhale::memory
