#include "storage-sftp/VornhaleStorageSFTP.hpp"

#include "storage-sftp/HostKey.hpp"
#include "storage-sftp/SFTPErrorTranslator.hpp"
#include "storage-sftp/SFTPProvider.hpp"
#include "storage-sftp/SSHConnection.hpp"

namespace vornhale::VornhaleStorageSFTP {

void registerIn(ProviderRegistry& registry) {
    registry.registerFactory(ProviderKind::sftp, [](const ProviderConfig& config, std::shared_ptr<SecretStore> secrets) {
        return std::make_shared<SFTPProvider>(config, std::move(secrets));
    });
}

FetchedHostKey fetchHostKey(const std::string& host, int port) {
    const SSHEndpoint endpoint = SSHEndpoint::parse(host, std::to_string(port));
    const SFTPErrorTranslator translator{endpoint, std::nullopt};
    try {
        auto connection = SSHConnection::open(endpoint, SSHCredentials{}, HostKeyPolicy::capture());
        connection->close();
    } catch (const SSHHandshakeError& e) {
        if (e.kind() == SSHHandshakeError::Kind::hostKeyCaptured)
            return FetchedHostKey{e.presentedKey()->openSSHText(), e.presentedKey()->fingerprint()};
        std::rethrow_exception(translator.translate(std::current_exception()));
    } catch (...) {
        std::rethrow_exception(translator.translate(std::current_exception()));
    }
    throw ProviderError::other("The server at " + endpoint.label() + " did not present a host key.");
}

std::string fingerprint(const std::string& hostKeyText) { return HostKey::parse(hostKeyText).key.fingerprint(); }

} // namespace vornhale::VornhaleStorageSFTP
