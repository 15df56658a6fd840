// Looking again at files held for cleanup.
//
// Not built yet.
#include "core/RoomEngine.hpp"

namespace vornhale {

void RoomEngine::reviewCleanup() {}

} // namespace vornhale
