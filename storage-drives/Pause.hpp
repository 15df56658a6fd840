#pragma once

#include <stop_token>

namespace vornhale::drives {

// Waits the given seconds; a stop ends the wait with OperationCancelled.
void pause(double seconds, std::stop_token stop);

// OperationCancelled when a stop has been asked for.
void throwIfStopped(const std::stop_token& stop);

} // namespace vornhale::drives
