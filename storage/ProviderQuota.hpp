#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace vornhale {

// A storage's space in bytes; a figure the storage does not give is absent.
struct ProviderQuota {
    std::optional<std::int64_t> total;
    std::optional<std::int64_t> used;
    std::optional<std::int64_t> free;

    ProviderQuota() = default;
    // Without `free`, it is total - used (never below 0) when both are known.
    ProviderQuota(std::optional<std::int64_t> total, std::optional<std::int64_t> used,
                  std::optional<std::int64_t> free = std::nullopt);

    bool operator==(const ProviderQuota&) const = default;
};

// Each key is omitted when absent. Reading takes the values as written and
// computes nothing.
nlohmann::json toJson(const ProviderQuota& quota);
ProviderQuota providerQuotaFromJson(const nlohmann::json& value);

} // namespace vornhale
