// Sweeping garbage, old events and abandoned uploads.
//
// Not built yet.
#include "core/RoomEngine.hpp"

namespace vornhale {

void RoomEngine::sweepGarbage(std::stop_token) {}

void RoomEngine::sweepAbandonedUploads(std::stop_token) {}

} // namespace vornhale
