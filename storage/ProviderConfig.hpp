#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "storage/ProviderKind.hpp"

namespace vornhale {

// One configured storage. Secrets never go into `settings`: they live in a
// SecretStore under secretName(field).
struct ProviderConfig {
    std::string id;
    ProviderKind kind = ProviderKind::localFolder;
    std::string name;
    std::map<std::string, std::string> settings;

    // id + "." + field, nothing trimmed.
    std::string secretName(std::string_view field) const;

    // Texts compare by canonical equivalence, as the configuration does everywhere.
    bool operator==(const ProviderConfig& other) const;
};

// All four keys are written; all four are required when read (JsonFormatError otherwise).
nlohmann::json toJson(const ProviderConfig& config);
ProviderConfig providerConfigFromJson(const nlohmann::json& value);

} // namespace vornhale
