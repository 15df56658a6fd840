// Freeing aged files.
//
// Not built yet: nothing is freed.
#include "core/RoomEngine.hpp"

namespace vornhale {

void RoomEngine::freeAged(std::stop_token) {}

} // namespace vornhale
