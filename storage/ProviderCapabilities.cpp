/*
 * Converts a storage's capabilities to and from a JSON object, checking on reading that the value
 * is an object with usable fields.
 */
#include "storage/ProviderCapabilities.hpp"

#include <nlohmann/json.hpp>

#include "storage/JsonFields.hpp"

namespace vornhale {

nlohmann::json toJson(const ProviderCapabilities& c) {
    nlohmann::json out = nlohmann::json::object();
    // An absent limit leaves the key out instead of writing null or 0, so "no limit" reads back as
    // absent.
    if (c.maxObjectSize) out["maxObjectSize"] = *c.maxObjectSize;
    out["reportsQuota"] = c.reportsQuota;
    out["preferredConcurrency"] = c.preferredConcurrency;
    out["slowWithManyObjects"] = c.slowWithManyObjects;
    return out;
}

ProviderCapabilities providerCapabilitiesFromJson(const nlohmann::json& value) {
    json::requireObject(value, "storage capabilities");
    return ProviderCapabilities{
        .maxObjectSize = json::optionalInt64(value, "maxObjectSize"),
        .reportsQuota = json::requireBool(value, "reportsQuota"),
        .preferredConcurrency = json::requireInt64(value, "preferredConcurrency"),
        .slowWithManyObjects = json::requireBool(value, "slowWithManyObjects"),
    };
}

} // namespace vornhale
