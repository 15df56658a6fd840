#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/RoomPolicy.hpp"
#include "platform/Error.hpp"
#include "platform/Iso8601.hpp"
#include "storage/ProviderCapabilities.hpp"
#include "storage/ProviderConfig.hpp"
#include "storage/ProviderQuota.hpp"

namespace vornhale {

// Reading a record throws DecodingError (a required key missing, null or of the wrong type,
// a date in another form, an unusable folder id or storage root); writing throws
// EncodingError (a number that is not finite, a date JSON cannot hold). Absent optional
// fields are left out when written; members the model does not list are dropped on reading.

enum class ProviderBilling { included, metered };
inline constexpr std::array<ProviderBilling, 2> allProviderBillings = {ProviderBilling::included,
                                                                       ProviderBilling::metered};
std::string toString(ProviderBilling billing);
std::optional<ProviderBilling> providerBillingFromString(std::string_view text);

// How a kept folder is presented: a mounted volume, or a File Provider domain with a link.
enum class MountKind { fskit, fileProvider };
inline constexpr std::array<MountKind, 2> allMountKinds = {MountKind::fskit, MountKind::fileProvider};
std::string toString(MountKind kind);
std::optional<MountKind> mountKindFromString(std::string_view text);

enum class PlacementStrategy { balanced, inOrder };
inline constexpr std::array<PlacementStrategy, 2> allPlacementStrategies = {PlacementStrategy::balanced,
                                                                            PlacementStrategy::inOrder};
std::string toString(PlacementStrategy strategy);
// Exact values only; reading a file is more lenient (any other text is balanced).
std::optional<PlacementStrategy> placementStrategyFromString(std::string_view text);

// What a test of a storage measured.
struct ProviderProbe {
    ProviderQuota quota;
    ProviderCapabilities capabilities;
    double uploadSpeed = 0;   // bytes per second
    double downloadSpeed = 0; // bytes per second
    double latency = 0;       // seconds
    Date measuredAt;

    ProviderProbe() = default;
    ProviderProbe(ProviderQuota quota, ProviderCapabilities capabilities, double uploadSpeed, double downloadSpeed,
                  double latency, Date measuredAt);

    static ProviderProbe fromJson(const nlohmann::json& value);
    nlohmann::json toJson() const;

    bool operator==(const ProviderProbe&) const = default;
};

// One storage as the user configured it; its identity is config.id.
struct ProviderEntry {
    ProviderConfig config;
    bool enabled = true;
    ProviderBilling billing = ProviderBilling::included;
    std::optional<ProviderProbe> probe;
    std::int64_t reserve = 0; // bytes never filled at the storage
    Date addedAt;
    std::optional<Date> secretsChangedAt;

    // Enabled, reserving nothing, added now.
    ProviderEntry(ProviderConfig config, ProviderBilling billing, std::optional<ProviderProbe> probe = std::nullopt);

    static ProviderEntry fromJson(const nlohmann::json& value);
    nlohmann::json toJson() const;

    bool operator==(const ProviderEntry&) const = default;
};

// The state of a folder being given back.
struct Leaving {
    Date since;
    std::int64_t freedBytes = 0;
    std::optional<Bytes> destination;

    Leaving() = default;
    Leaving(Date since, std::int64_t freedBytes, std::optional<Bytes> destination = std::nullopt);

    static Leaving fromJson(const nlohmann::json& value);
    nlohmann::json toJson() const;

    bool operator==(const Leaving&) const = default;
};

// One kept folder (a room); its identity is id, also the name of its directory Rooms/<id>.
struct RoomConfig {
    std::string id;
    std::string name;
    MountKind kind = MountKind::fskit;
    std::string path;
    std::vector<std::string> providerIDs; // in the user's order of preference
    PlacementStrategy placement = PlacementStrategy::balanced;
    RoomPolicy policy;
    Date createdAt;
    std::optional<Bytes> bookmark;
    std::optional<Bytes> parentBookmark;
    std::optional<std::string> storageRoot;
    std::optional<Leaving> leaving;

    // Made now, with the default policy and the storage root derived from name and id.
    RoomConfig(std::string id, std::string name, MountKind kind, std::string path,
               std::vector<std::string> providerIDs);

    static std::string makeStorageRoot(std::string_view name, std::string_view id);

    // storageRoot when present, else id, unchanged.
    const std::string& storageRootName() const { return storageRoot ? *storageRoot : id; }
    // The policy in force: while leaving, nothing uploads or is freed.
    RoomPolicy effectivePolicy() const { return policy.effective(leaving.has_value()); }

    static RoomConfig fromJson(const nlohmann::json& value);
    nlohmann::json toJson() const;

    // Texts by canonical equivalence.
    bool operator==(const RoomConfig& other) const;

private:
    // As read back, with no storage root of its own yet: deriving one hashes the id, and a
    // folder read from the configuration takes the stored one (or none) instead.
    struct Read {};
    RoomConfig(Read, std::string id, std::string name, MountKind kind, std::string path,
               std::vector<std::string> providerIDs);
};

// The whole configuration.
struct AppConfig {
    std::vector<ProviderEntry> providers; // in the order the user added them
    std::vector<RoomConfig> rooms;
    bool paused = false;

    // The first entry whose id is canonically equivalent to `id`.
    std::optional<ProviderEntry> provider(std::string_view id) const;
    std::optional<RoomConfig> room(std::string_view id) const;

    static AppConfig fromJson(const nlohmann::json& value);
    nlohmann::json toJson() const;

    bool operator==(const AppConfig&) const = default;
};

} // namespace vornhale
