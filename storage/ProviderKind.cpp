/*
 * Maps storage kinds to their text names and back, for JSON as well. toString holds the one table
 * of names; parsing searches it, so both directions agree.
 */
#include "storage/ProviderKind.hpp"

#include <nlohmann/json.hpp>

#include "storage/JsonFields.hpp"

namespace vornhale {

std::string toString(ProviderKind kind) {
    switch (kind) {
    case ProviderKind::s3:
        return "s3";
    case ProviderKind::webdav:
        return "webdav";
    case ProviderKind::sftp:
        return "sftp";
    case ProviderKind::googleDrive:
        return "googleDrive";
    case ProviderKind::oneDrive:
        return "oneDrive";
    case ProviderKind::localFolder:
        return "localFolder";
    }
    return "localFolder";
}

std::optional<ProviderKind> providerKindFromString(std::string_view text) {
    // A kind left out of allProviderKinds would be written but not read back.
    for (ProviderKind kind : allProviderKinds)
        if (toString(kind) == text) return kind;
    return std::nullopt;
}

nlohmann::json toJson(ProviderKind kind) { return toString(kind); }

ProviderKind providerKindFromJson(const nlohmann::json& value) {
    // Checked first, because get<std::string>() on another type would throw the JSON library's own
    // exception.
    if (!value.is_string()) throw JsonFormatError("\"kind\" is not text");
    auto kind = providerKindFromString(value.get<std::string>());
    if (!kind) throw JsonFormatError("\"kind\" is not a known storage kind: " + value.get<std::string>());
    return *kind;
}

} // namespace vornhale
