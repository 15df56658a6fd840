/*
 * Puts special nodes where a test's files were and frees readers stuck at a FIFO. Both plant
 * functions share one helper that removes the old entry and then calls mknod. The watchdog's
 * thread sleeps out its bound once, then sweeps its FIFOs about every 100 ms until the destructor
 * stops and joins it.
 */
#include "support/PlantedNodes.hpp"

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vornhale::testing {

namespace {

void plant(const std::filesystem::path& path, mode_t mode, dev_t device) {
    // mknod fails with EEXIST on a name already taken, so the old entry goes first; a missing one
    // is no error.
    std::filesystem::remove(path);
    if (::mknod(path.c_str(), mode, device) != 0)
        throw std::runtime_error("mknod " + path.string() + ": " + std::strerror(errno));
}

// Waits `duration`, or less when stopped; false when stopped.
bool sleepFor(std::chrono::steady_clock::duration duration, const std::stop_token& stop) {
    std::mutex lock;
    std::condition_variable_any never;
    // Nothing notifies this condition and its predicate stays false, so only the timeout or the
    // stop token ends the wait.
    std::unique_lock held(lock);
    return !never.wait_for(held, stop, duration, [] { return false; }) && !stop.stop_requested();
}

} // namespace

void plantFifo(const std::filesystem::path& path) { plant(path, S_IFIFO | 0600, 0); }

void plantZeroDevice(const std::filesystem::path& path) { plant(path, S_IFCHR | 0600, makedev(1, 5)); }

FifoWatchdog::FifoWatchdog(std::vector<std::filesystem::path> fifos, std::chrono::seconds bound)
    : watching_([this, fifos = std::move(fifos), bound](std::stop_token stop) {
          if (!sleepFor(bound, stop)) return;
          do {
              for (const auto& fifo : fifos) {
                  // Opens only while a reader has the FIFO open or waits to (ENXIO otherwise).
                  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd < 0) continue;
                  ::close(fd);
                  ++released_;
              }
          } while (sleepFor(std::chrono::milliseconds(100), stop));
      }) {}

FifoWatchdog::~FifoWatchdog() {
    watching_.request_stop();
    watching_.join();
}

} // namespace vornhale::testing
