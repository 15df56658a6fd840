#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace vornhale {

// What a storage can do, as data. Callers give every field.
struct ProviderCapabilities {
    std::optional<std::int64_t> maxObjectSize; // bytes; absent: no limit
    bool reportsQuota = false;
    std::int64_t preferredConcurrency = 1;
    bool slowWithManyObjects = false;

    bool operator==(const ProviderCapabilities&) const = default;
};

// "maxObjectSize" is omitted when absent; the other three keys are required when read.
nlohmann::json toJson(const ProviderCapabilities& capabilities);
ProviderCapabilities providerCapabilitiesFromJson(const nlohmann::json& value);

} // namespace vornhale
