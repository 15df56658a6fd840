/*
 * Compares storage configurations, names their secrets and converts them to and from JSON.
 * Equality tries a plain comparison first and normalises text to NFC only when that fails. Reading
 * checks the value field by field.
 */
#include "storage/ProviderConfig.hpp"

#include <nlohmann/json.hpp>

#include "platform/Text.hpp"
#include "storage/JsonFields.hpp"

namespace vornhale {

namespace {

bool canonicallyEqual(const std::string& a, const std::string& b) { return a == b || text::nfc(a) == text::nfc(b); }

// Keys that become equal after NFC collapse into one: emplace keeps the first in byte order, so a
// decomposed "é" (65 CC 81) wins over the composed one (C3 A9).
std::map<std::string, std::string> composed(const std::map<std::string, std::string>& table) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : table) out.emplace(text::nfc(key), text::nfc(value));
    return out;
}

} // namespace

std::string ProviderConfig::secretName(std::string_view field) const {
    std::string out = id;
    out += '.';
    out += field;
    return out;
}

bool ProviderConfig::operator==(const ProviderConfig& other) const {
    if (kind != other.kind || !canonicallyEqual(id, other.id) || !canonicallyEqual(name, other.name)) return false;
    // Tables that already match byte for byte skip the two normalised copies.
    return settings == other.settings || composed(settings) == composed(other.settings);
}

nlohmann::json toJson(const ProviderConfig& config) {
    nlohmann::json settings = nlohmann::json::object();
    for (const auto& [key, value] : config.settings) settings[key] = value;
    return nlohmann::json{
        {"id", config.id}, {"kind", toJson(config.kind)}, {"name", config.name}, {"settings", settings}};
}

ProviderConfig providerConfigFromJson(const nlohmann::json& value) {
    json::requireObject(value, "storage configuration");
    ProviderConfig config;
    config.id = json::requireString(value, "id");
    config.kind = providerKindFromJson(json::requireMember(value, "kind"));
    config.name = json::requireString(value, "name");
    config.settings = json::requireStringMap(value, "settings");
    return config;
}

} // namespace vornhale
