#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/config/AppConfig.hpp"
#include "core/config/Placement.hpp"
#include "storage/ProviderQuota.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

// Whether a failure means the work was cancelled rather than that the storage failed:
// OperationCancelled, or any failure once `stop` was requested. Never counted against a storage.
bool isCancellation(const std::exception& error, const std::stop_token& stop = {});
bool isCancellation(const std::exception_ptr& error, const std::stop_token& stop = {});

// What a folder's engine has learnt of one storage while it runs; kept in memory only.
struct ProviderRuntime {
    static constexpr int outsideFolder = std::numeric_limits<int>::max();
    // Seconds between two quota readings of a storage.
    static constexpr std::int64_t quotaCheckInterval = 900;
    // A quota reading showing more free bytes than this ends a storage's being full.
    static constexpr std::int64_t roomThatClearsFull = 67108864;
    // The longest wait a storage's asked-for retry delay may impose.
    static constexpr std::int64_t longestRetryAfter = 86400;

    ProviderEntry entry;
    // Place in the folder's list of storages; outsideFolder for another configured storage.
    int order = 0;
    // One of the folder's own storages, which may take new content.
    bool accepts = true;
    std::shared_ptr<StorageProvider> instance;
    bool connected = false;
    double uploadSpeed = 0;   // bytes per second
    double downloadSpeed = 0; // bytes per second
    std::optional<ProviderQuota> quota;
    std::int64_t quotaCheckedAt = 0; // clock seconds
    std::int64_t uploadedSinceQuota = 0;
    std::int64_t blockedUntil = 0; // clock seconds
    int failures = 0;
    std::optional<std::string> needsAttention;
    bool full = false;
    std::optional<std::string> lastError;
    // The smallest object that found no storage with room for it and did not fit here
    // either; 0 while none waits. It shows the storage as full until its free room reaches
    // that size or an object is placed here.
    std::int64_t roomWanted = 0;

    // Whether two entries are the same storage setup (identity and secrets), so that a
    // runtime and its instance serve both.
    static bool sameSetup(const ProviderEntry& a, const ProviderEntry& b);

    // A fresh runtime: speeds and quota from the entry's probe, else 2 MB/s up, 8 MB/s down.
    ProviderRuntime(ProviderEntry entry, int order);

    // Room the engine still lets itself fill: the quota's free bytes less the reserve and
    // what was sent since the quota was read, at least 0; nothing without a free figure.
    std::optional<std::int64_t> freeRoom() const;

    // Seconds a storage waits after its `failures`-th counted failure in a row: 15 x 2^failures,
    // at most 900 for rate limits and 3600 otherwise.
    static std::int64_t backOff(int failures, bool rateLimited);

    // Absorbs a failure: sign-in and configuration errors make the storage need attention,
    // a refused upload makes it full, notFound changes only lastError, and every other
    // failure counts and blocks the storage for its back-off (rate limits keep the
    // connection, other failures drop it). Cancellations are the caller's to filter out.
    void noteFailure(const std::exception& error, std::int64_t now);
    void noteSuccess();
    // Takes a quota reading made at `checkedAt`.
    void noteQuota(const ProviderQuota& reading, std::int64_t checkedAt);
    // Counts bytes sent since the last quota reading.
    void noteSent(std::int64_t bytes);
    // Folds a transfer of `bytes` in `seconds` into the speed estimate; transfers under
    // 1 MiB or 0.05 s leave it alone.
    static void noteSpeed(double& estimate, std::int64_t bytes, double seconds);

    // May take new content now.
    bool takesContent(std::int64_t now) const;
    // Its quota is to be read now.
    bool quotaDue(std::int64_t now) const;
    // Uploads wait because this storage, like every other, lacks room for them.
    bool waitsForRoom() const;
    // The candidate it makes for placement.
    PlacementCandidate candidate() const;
};

} // namespace vornhale
