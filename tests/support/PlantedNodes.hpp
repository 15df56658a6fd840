#pragma once

// FIFOs and device nodes planted in a folder in place of its files, as anyone who can write
// into the folder might, and a watchdog that ends the wait of a reader held at such a FIFO.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace vornhale::testing {

// Replaces whatever is at `path` by a FIFO no one writes to.
void plantFifo(const std::filesystem::path& path);
// Replaces whatever is at `path` by the character device 1,5 (/dev/zero's, which reads as
// endless zero bytes); needs root.
void plantZeroDevice(const std::filesystem::path& path);

// Only a FIFO's planter decides when a reader waiting at it goes on. Code that waits there
// would hang its test; this watchdog lets such a reader go (opens the FIFO for writing and
// closes it again, so that the reader meets its end) once `bound` has passed, and again every
// moment after that until it is destroyed, and counts each reader it let go. Code that never
// opens the FIFO for reading leaves the count at 0, however long it takes.
class FifoWatchdog {
public:
    explicit FifoWatchdog(std::vector<std::filesystem::path> fifos,
                          std::chrono::seconds bound = std::chrono::seconds(60));
    ~FifoWatchdog();
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

    // The readers let go so far.
    int released() const { return released_; }

private:
    std::atomic<int> released_{0};
    std::jthread watching_;
};

} // namespace vornhale::testing
