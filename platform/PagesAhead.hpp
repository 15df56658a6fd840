#pragma once

#include <cstddef>

namespace vornhale {

// Maps in the pages of a large fresh buffer a short way ahead of the thread that fills it, on
// that thread, a window at a time. Left to faults, each 4 KiB page costs the writer a trap into
// the kernel besides its allocation and zeroing; mapped in far ahead (or by another thread), the
// zeroed pages leave the cache before they are written, and every byte goes to memory twice. A
// window of about a MiB keeps the fresh zeros in the writer's cache for the bytes that follow.
// Mapping a page in writes nothing into it; only pages holding bytes of the buffer are asked for.
// Where the buffer spans whole huge pages it asks for those, so a window may end at the end of
// the huge page it reaches into.
class PagesAhead {
public:
    // The writer's buffer: `size` bytes from `data`, none of them mapped in by this yet. A
    // buffer under a window is left to faults; a null one stops the mapping.
    void reset(void* data, std::size_t size);
    // Called before the writer writes below `end` (bytes from the start of the buffer): maps in
    // the pages up to a window past `end`, within the buffer, when they were not asked for yet.
    void before(std::size_t end);

    static constexpr std::size_t window = 1 << 20;
    static constexpr std::size_t hugePage = 2 << 20;

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0; // bytes from the start asked for so far
};

} // namespace vornhale
