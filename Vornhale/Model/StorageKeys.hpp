#pragma once

#include <map>
#include <optional>
#include <string>

#include "storage/ProviderKind.hpp"

namespace vornhale {

using StorageSettings = std::map<std::string, std::string>;

// "SHA256:" and the unpadded base64 of the SHA-256 of an OpenSSH public key's blob; nothing
// when the text is not "<type> <base64> [comment]" with a blob that names the same type.
std::optional<std::string> sshKeyFingerprint(const std::string& publicKey);
// The fingerprint of an SSH server's pinned "hostKey" setting; nothing when there is none or
// it is not a key.
std::optional<std::string> hostKeyFingerprint(const StorageSettings& settings);
// The comment of the application's own SSH key: "vornhale@" and this machine's host name
// (trimmed, without a ".local" ending, its words joined by "-"), or "vornhale" alone.
std::string sshKeyComment();

struct AuthorizedKey {
    std::string line;        // for the server's authorized_keys
    std::string fingerprint; // of the key
    bool operator==(const AuthorizedKey&) const = default;
};
// The public key's authorized_keys line, trimmed and on one line; when limited, preceded by
// the options that allow file transfer only.
std::string authorizedKeysLine(const std::string& publicKey, bool limited);
// For an SSH server that signs in with the application's own key ("publicKey"): its line,
// limited unless "keyLimited" is "false", and its fingerprint.
std::optional<AuthorizedKey> authorizedKeysLine(ProviderKind kind, const StorageSettings& settings);

} // namespace vornhale
