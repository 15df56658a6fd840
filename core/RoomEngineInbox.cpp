// Commands dropped in the folder's inbox.
//
// Not built yet: the inbox is left alone.
#include "core/RoomEngine.hpp"

namespace vornhale {

void RoomEngine::processInbox(const std::set<RoomCommand::Operation>&) {}

} // namespace vornhale
