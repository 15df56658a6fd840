#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/AppConfig.hpp"
#include "storage/ProviderQuota.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale {

// What a folder's engine has learnt of one storage while it runs; kept in memory only.
struct ProviderRuntime {
    static constexpr int outsideFolder = std::numeric_limits<int>::max();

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

    // A fresh runtime: speeds and quota from the entry's probe, else 2 MB/s up, 8 MB/s down.
    ProviderRuntime(ProviderEntry entry, int order);

    // Room the engine still lets itself fill: the quota's free bytes less the reserve and
    // what was sent since the quota was read, at least 0; nothing without a free figure.
    std::optional<std::int64_t> freeRoom() const;
};

} // namespace vornhale
