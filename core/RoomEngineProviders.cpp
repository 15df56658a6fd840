// Keeping the storages' runtimes up to date: quotas and connections.
//
// Not built yet: runtimes keep what construction and apply() gave them.
#include "core/RoomEngine.hpp"

namespace vornhale {

void RoomEngine::refreshQuotas(std::stop_token) {}

} // namespace vornhale
