#include "platform/PagesAhead.hpp"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace vornhale {

void PagesAhead::reset(void* data, std::size_t size) {
    const bool worthIt = data && size >= window;
    data_ = worthIt ? static_cast<unsigned char*>(data) : nullptr;
    size_ = worthIt ? size : 0;
    mapped_ = 0;
    if (!data_) return;
    // Huge pages where the buffer spans whole ones: a fault (or a mapping in) then zeroes 2 MiB
    // at once where it would take 512 traps. A kernel that declines leaves small pages.
    constexpr std::uintptr_t huge = hugePage;
    const auto first = (reinterpret_cast<std::uintptr_t>(data_) + huge - 1) & ~(huge - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(data_ + size_) & ~(huge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void PagesAhead::before(std::size_t end) {
    if (!data_ || end <= mapped_ || mapped_ >= size_) return;
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t upTo = std::min(size_, std::max(end, mapped_) + window);
    // The pages that hold bytes from mapped_ up to upTo: each lies inside the buffer's mapping.
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(data_ + mapped_) & ~(page - 1);
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(data_ + upTo) + page - 1) & ~(page - 1);
    // A kernel without this advice (before 5.14) declines it, and the writer's faults map the
    // pages in as before.
    if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0) {
        data_ = nullptr;
        return;
    }
    mapped_ = upTo;
}

} // namespace vornhale
