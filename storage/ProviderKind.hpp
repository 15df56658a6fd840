#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vornhale {

// The storage kinds; each is made by the factory registered for it.
enum class ProviderKind { s3, webdav, sftp, googleDrive, oneDrive, localFolder };

inline constexpr std::array<ProviderKind, 6> allProviderKinds = {ProviderKind::s3,       ProviderKind::webdav,
                                                                 ProviderKind::sftp,     ProviderKind::googleDrive,
                                                                 ProviderKind::oneDrive, ProviderKind::localFolder};

// The text value ("googleDrive").
std::string toString(ProviderKind kind);
// Exact match of a text value: case-sensitive, nothing trimmed.
std::optional<ProviderKind> providerKindFromString(std::string_view text);

// JSON form: the text value. Reading anything else throws JsonFormatError.
nlohmann::json toJson(ProviderKind kind);
ProviderKind providerKindFromJson(const nlohmann::json& value);

} // namespace vornhale
