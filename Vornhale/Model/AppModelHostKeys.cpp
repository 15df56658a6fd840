// The host-key steps of a storage configuration and the application's own SSH key pair.
#include <mutex>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/HostKeys.hpp"
#include "Vornhale/Model/StorageKeys.hpp"
#include "storage-sftp/UserPrivateKey.hpp"
#include "storage-sftp/VornhaleStorageSFTP.hpp"

namespace vornhale {

namespace {

const char* const privateKeyItem = "vornhale.ssh.privateKey";
const char* const publicKeyItem = "vornhale.ssh.publicKey";

// Two calls at once would each store a pair of their own, and their writes could mix one's
// private half with the other's public line.
std::mutex& keyPairLock() {
    static std::mutex lock;
    return lock;
}

// Only a configuration of an SSH server without a key of its own is pinned here; a key of
// spaces counts as one, which the storage then refuses as unconfirmed.
bool wantsHostKey(const ProviderConfig& config) {
    if (config.kind != ProviderKind::sftp) return false;
    const auto key = config.settings.find("hostKey");
    return key == config.settings.end() || key->second.empty();
}

ProviderConfig withHostKey(ProviderConfig config, const std::string& key) {
    config.settings["hostKey"] = key;
    return config;
}

// The stored public line is the private key's own: a pair whose halves were written by
// different runs (a public write that failed after a new private one) signs in with a key the
// server was never given.
bool halvesMatch(const std::string& privateKey, const std::string& publicKey) {
    try {
        const auto key = UserPrivateKey::read(privateKey, std::nullopt);
        if (key.offers.empty()) return false;
        const std::string own = key.offers.front().publicKey().openSSHText();
        return publicKey == own || publicKey.starts_with(own + " ");
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

SSHKeyPair AppModel::ownSSHKeyPair() {
    std::lock_guard guard(keyPairLock());
    const std::optional<std::string> privateKey = secrets_.secret(privateKeyItem);
    if (privateKey && !privateKey->empty()) {
        const std::optional<std::string> publicKey = secrets_.secret(publicKeyItem);
        // Matching halves also means the private key reads without a passphrase.
        if (publicKey && !publicKey->empty() && halvesMatch(*privateKey, *publicKey))
            return SSHKeyPair{*privateKey, *publicKey};
    }
    SSHKeyPair made = SSHKeyPair::generate(sshKeyComment());
    // The private half first: a public line is never left without its key.
    secrets_.setSecret(made.privateKey, privateKeyItem);
    secrets_.setSecret(made.publicKey, publicKeyItem);
    return made;
}

ProviderConfig AppModel::pinCachedHostKey(const ProviderConfig& config) const {
    if (!wantsHostKey(config)) return config;
    if (const auto cached = HostKeys::shared().lookup(HostKeys::key(config))) return withHostKey(config, *cached);
    return config;
}

ProviderConfig AppModel::pinHostKey(const ProviderConfig& config, std::stop_token stop) {
    if (!wantsHostKey(config)) return config;
    const auto host = config.settings.find("host");
    if (host == config.settings.end() || host->second.empty()) return config;
    const std::string cacheKey = HostKeys::key(config);
    if (const auto cached = HostKeys::shared().lookup(cacheKey)) return withHostKey(config, *cached);
    if (stop.stop_requested()) throw OperationCancelled();
    const auto fetched = VornhaleStorageSFTP::fetchHostKey(host->second, HostKeys::port(config));
    HostKeys::shared().store(cacheKey, fetched.key);
    return withHostKey(config, fetched.key);
}

} // namespace vornhale
