#include "platform/PageFiller.hpp"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace vornhale {

namespace {

constexpr std::size_t worthIt = 4 << 20;
// Small enough steps that a stop is heard soon, large enough that each call is worth it.
constexpr std::size_t step = 8 << 20;

} // namespace

void PageFiller::start(void* data, std::size_t size) {
    stop();
    if (size < worthIt) return;
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
    const std::uintptr_t end = (at + size) & ~(page - 1);
    if (end <= begin) return;
    stopping_ = false;
    thread_ = std::thread([this, begin, end] {
        for (std::uintptr_t from = begin; from < end && !stopping_.load(std::memory_order_relaxed); from += step) {
            // A kernel without this advice (before 5.14) declines it: the writer's faults
            // map the pages in as before.
            if (::madvise(reinterpret_cast<void*>(from), std::min<std::uintptr_t>(step, end - from), MADV_POPULATE_WRITE) != 0)
                return;
        }
    });
}

void PageFiller::reserve(Bytes& buffer, std::size_t size) {
    stop();
    buffer.reserve(size);
    start(buffer.data(), buffer.capacity());
}

void PageFiller::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

} // namespace vornhale
