/*
 * Seeds a storage's speeds and quota from its last probe, or from fixed speeds and no quota, and
 * works out how many bytes the engine may still send there.
 */
#include "core/ProviderRuntime.hpp"

namespace vornhale {

namespace {
__extension__ typedef __int128 Wide;
}

ProviderRuntime::ProviderRuntime(ProviderEntry e, int o) : entry(std::move(e)), order(o) {
    if (entry.probe) {
        uploadSpeed = entry.probe->uploadSpeed;
        downloadSpeed = entry.probe->downloadSpeed;
        quota = entry.probe->quota;
    } else {
        uploadSpeed = 2'000'000;
        downloadSpeed = 8'000'000;
    }
}

std::optional<std::int64_t> ProviderRuntime::freeRoom() const {
    if (!quota || !quota->free) return std::nullopt;
    // Saturating, so an absurd reserve cannot wrap the figure around.
    Wide room = static_cast<Wide>(*quota->free) - entry.reserve - uploadedSinceQuota;
    // With 100 bytes free, a reserve of 80 and 30 sent since, room is -10 and the answer 0.
    if (room < 1) return 0;
    if (room > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(room);
}

} // namespace vornhale
