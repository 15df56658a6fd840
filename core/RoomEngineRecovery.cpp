// Bringing the record back to a sound state after an unclean stop.
//
// Not built yet: "clean" stays "0" until the next clean stop, so a later build recovers.
#include "core/RoomEngine.hpp"

namespace vornhale {

void RoomEngine::recoverAfterUncleanStop() {}

} // namespace vornhale
