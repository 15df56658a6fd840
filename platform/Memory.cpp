#include "platform/Memory.hpp"

#include <malloc.h>

namespace vornhale::memory {

void releaseFree() { ::malloc_trim(0); }

void boundHeap() {
    // Setting either fixes both: the allocator stops adjusting them.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(ownMappingFrom));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(keptFreeTop));
}

} // namespace vornhale::memory
