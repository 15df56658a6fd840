/*
 * Derives the texts that describe SSH keys: fingerprints, the key comment and the authorized_keys
 * line. sshKeyFingerprint parses and hashes the key itself, while the functions that take settings
 * go through VornhaleStorageSFTP::fingerprint and turn its ProviderError into an empty result. The
 * authorizedKeysLine overload for settings checks the key that way first, then has the text
 * overload build the line through SSHKeyPair. No state is kept between calls.
 */
#include "Vornhale/Model/StorageKeys.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <sstream>

#include "platform/Base64.hpp"
#include "platform/Sha256.hpp"
#include "storage-sftp/SSHKeyPair.hpp"
#include "storage-sftp/VornhaleStorageSFTP.hpp"
#include "storage/ProviderError.hpp"

namespace vornhale {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text has to leave here, since substr would throw std::out_of_range for npos.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// An empty value counts as absent, so callers need no separate check for a setting that was left
// blank.
std::optional<std::string> setting(const StorageSettings& settings, const std::string& key) {
    const auto found = settings.find(key);
    if (found == settings.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

// The SSH layer's fingerprint of a public key; nothing when the text is not one, which the
// storage refuses when it connects: here there is nothing to show.
std::optional<std::string> publicKeyFingerprint(const std::string& key) {
    try {
        return VornhaleStorageSFTP::fingerprint(key);
    } catch (const ProviderError&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::string> sshKeyFingerprint(const std::string& publicKey) {
    const std::string line = trimmed(publicKey);
    const auto space = line.find(' ');
    if (space == std::string::npos || space == 0) return std::nullopt;
    const std::string type = line.substr(0, space);
    // Trimming guarantees that something other than a space follows, so start is always found,
    // even after several spaces in a row.
    const auto start = line.find_first_not_of(' ', space);
    const auto end = line.find(' ', start);
    const auto blob = base64::decode(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // The blob begins with the key's type as a length-prefixed string.
    if (!blob || blob->size() < 4 + type.size()) return std::nullopt;
    // The length is big-endian: for "ssh-ed25519" the blob starts with 0, 0, 0, 11 and must hold
    // at least 15 bytes.
    const std::size_t length = (std::size_t((*blob)[0]) << 24) | (std::size_t((*blob)[1]) << 16) |
                               (std::size_t((*blob)[2]) << 8) | std::size_t((*blob)[3]);
    // The length is compared first, so the string is built only from bytes the size check above
    // has covered.
    if (length != type.size() || std::string(blob->begin() + 4, blob->begin() + 4 + static_cast<long>(length)) != type)
        return std::nullopt;
    const auto digest = Sha256::digest(blob->data(), blob->size());
    // The 32-byte digest encodes to 44 characters ending in one "=", which leaves 43 after the
    // loop.
    std::string text = base64::encode(Bytes(digest.begin(), digest.end()));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

std::optional<std::string> hostKeyFingerprint(const StorageSettings& settings) {
    const auto key = setting(settings, "hostKey");
    if (!key) return std::nullopt;
    return publicKeyFingerprint(*key);
}

std::string sshKeyComment() {
    // The zeroed buffer's last byte is withheld from gethostname, so the name ends in a null even
    // when it is cut short.
    char buffer[HOST_NAME_MAX + 1] = {};
    std::string name;
    if (::gethostname(buffer, sizeof buffer - 1) == 0) name = buffer;
    name = trimmed(name);
    const std::string ending = ".local";
    // Only the host name's side is lowercased, so the ending must stay lowercase here. "My
    // Box.LOCAL" becomes "My Box" and finally "vornhale@My-Box".
    if (name.size() >= ending.size() &&
        std::equal(ending.begin(), ending.end(), name.end() - static_cast<long>(ending.size()),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
        name.resize(name.size() - ending.size());
    std::string joined;
    std::istringstream words(name);
    for (std::string word; words >> word;) joined += (joined.empty() ? "" : "-") + word;
    return joined.empty() ? "vornhale" : "vornhale@" + joined;
}

std::string authorizedKeysLine(const std::string& publicKey, bool limited) {
    // A line break inside the setting would start a second line that the restriction does not cover.
    return SSHKeyPair::authorizedKeysLine(publicKey, limited);
}

std::optional<AuthorizedKey> authorizedKeysLine(ProviderKind kind, const StorageSettings& settings) {
    if (kind != ProviderKind::sftp) return std::nullopt;
    const auto key = setting(settings, "publicKey");
    if (!key) return std::nullopt;
    const auto fingerprint = publicKeyFingerprint(*key);
    if (!fingerprint) return std::nullopt;
    const auto limited = settings.find("keyLimited");
    // Any value other than exactly "false", such as "False", keeps the key limited.
    return AuthorizedKey{authorizedKeysLine(*key, limited == settings.end() || limited->second != "false"),
                         *fingerprint};
}

} // namespace vornhale
