#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/AppConfig.hpp"

namespace vornhale {

// One storage that could take a new object, as the engine sees it at the moment of an upload.
struct PlacementCandidate {
    std::string id;
    ProviderBilling billing = ProviderBilling::included;
    // Bytes the engine may still fill, its reserve already taken off; absent when unknown.
    std::optional<std::int64_t> free;
    std::optional<std::int64_t> total;
    // Absent: no known limit.
    std::optional<std::int64_t> maxObjectSize;

    bool operator==(const PlacementCandidate&) const = default;
};

struct PlacementChoice {
    enum class Reason { onlyOption, firstInOrder, mostRoom };

    std::string providerID;
    Reason reason = Reason::onlyOption;

    bool operator==(const PlacementChoice&) const = default;
};

std::string toString(PlacementChoice::Reason reason);
// Exact texts only.
std::optional<PlacementChoice::Reason> placementReasonFromString(std::string_view text);

// Which storage receives a new object: a pure decision, so the same inputs always give the
// same choice.
class Placement {
public:
    Placement() = delete;

    // `candidates` in the folder's order of preference. Nothing when none can take `size`
    // bytes now.
    static std::optional<PlacementChoice> choose(std::int64_t size, PlacementStrategy strategy,
                                                 const std::vector<PlacementCandidate>& candidates);

    // The share of the storage in use once `size` more bytes are placed, 0 to 1; 0.5 when
    // the storage's room is unknown.
    static double fill(const PlacementCandidate& candidate, std::int64_t size);
};

} // namespace vornhale
