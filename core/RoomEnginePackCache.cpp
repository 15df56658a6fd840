// The cache of fetched packs in the folder's packs directory.
//
// Not built yet: the cache is left as it is.
#include "core/RoomEngine.hpp"

namespace vornhale {

void RoomEngine::trimPackCache() {}

} // namespace vornhale
