// Recording what the host reported: changed, moved, removed, used and newly linked files.
//
// Not built yet: nothing reports into the hot tables so far, so there is nothing to record.
#include "core/RoomEngine.hpp"

namespace vornhale {

void RoomEngine::recordChanges() {}

} // namespace vornhale
