/*
 * Provides a wait that a stop request cuts short and a plain stop check, both of which throw
 * OperationCancelled.
 */
#include "storage-drives/Pause.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "storage/StorageProvider.hpp"

namespace vornhale::drives {

void pause(double seconds, std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any never;
    std::unique_lock guard(lock);
    // The predicate stays false, so a spurious wakeup does not shorten the wait.
    never.wait_for(guard, stop, std::chrono::duration<double>(seconds), [] { return false; });
    if (stop.stop_requested()) throw OperationCancelled();
}

void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw OperationCancelled();
}

} // namespace vornhale::drives
