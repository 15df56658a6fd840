// Uploading due files, with the inbox tended meanwhile.
//
// Not built yet: nothing is uploaded.
#include "core/RoomEngine.hpp"

namespace vornhale {

void RoomEngine::uploadAndTend(std::stop_token) {}

} // namespace vornhale
