#include "storage-sftp/HostKey.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include "storage-sftp/SettingsText.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale {

namespace {

constexpr std::array<std::string_view, 5> keyTypes = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                      "ecdsa-sha2-nistp521", "ssh-rsa"};

ProviderError notValid() {
    return ProviderError::invalidConfiguration(
        "The saved host key is not valid. Fetch the server's host key and confirm it again.");
}

} // namespace

HostKey HostKey::parse(std::string_view text) {
    auto pieces = settingstext::split(text);
    // A revoked key or a certificate authority's key must never be pinned as the host's own.
    if (!pieces.empty() && (pieces.front() == "@revoked" || pieces.front() == "@cert-authority")) throw notValid();
    auto word = std::find_if(pieces.begin(), pieces.end(), [](const std::string& piece) {
        return std::find(keyTypes.begin(), keyTypes.end(), piece) != keyTypes.end();
    });
    if (word == pieces.end() || word + 1 == pieces.end()) throw notValid();
    try {
        return HostKey{ssh::SSHPublicKey::fromOpenSSH(*word + " " + *(word + 1))};
    } catch (const std::exception&) {
        // The reader's own reason means nothing to the user; the message says what to do.
        throw notValid();
    }
}

} // namespace vornhale
