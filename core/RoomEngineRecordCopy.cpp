// Keeping a copy of the folder's record at its storages.
//
// Not built yet.
#include "core/RoomEngine.hpp"

namespace vornhale {

void RoomEngine::copyRecord(std::stop_token) {}

} // namespace vornhale
