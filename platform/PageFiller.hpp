#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#include "platform/Error.hpp"

namespace vornhale {

// Maps in the pages of a large fresh buffer on a thread of its own, ahead of the thread that
// fills it. A large answer received into new memory otherwise pays, on the receiving thread,
// a page fault and the kernel's zeroing of each 4 KiB page, which costs about as much as the
// transfer itself over loopback. Mapping a page in writes nothing into it, so the filler may
// run beside the writer, and it only ever asks the kernel for pages of the range it was
// given. Ranges under a few MiB are left to faults: a thread costs more than they do.
class PageFiller {
public:
    PageFiller() = default;
    ~PageFiller() { stop(); }
    PageFiller(const PageFiller&) = delete;
    PageFiller& operator=(const PageFiller&) = delete;

    // Starts mapping in [data, data + size), ending any fill begun before.
    void start(void* data, std::size_t size);
    // Reserves room for `size` bytes in `buffer` and maps that room in, ending any fill begun
    // before (the reserve may move the buffer's bytes to another block).
    void reserve(Bytes& buffer, std::size_t size);
    // Ends the fill and waits for its thread; the buffer may go once this returns.
    void stop();

private:
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace vornhale
