/*
 * Connects the S3 and WebDAV kinds to the registry through factories that build a new provider on
 * each call.
 */
#include "storage-http/VornhaleStorageHTTP.hpp"

#include "storage-http/S3Provider.hpp"
#include "storage-http/WebDAVProvider.hpp"

namespace vornhale {

void VornhaleStorageHTTP::registerIn(ProviderRegistry& registry) {
    registry.registerFactory(ProviderKind::s3, [](const ProviderConfig& config, std::shared_ptr<SecretStore> secrets) {
        // No extra CA file is passed, and what the constructor throws for impossible settings
        // leaves the factory.
        return std::make_shared<S3Provider>(config, std::move(secrets));
    });
    registry.registerFactory(ProviderKind::webdav,
                             [](const ProviderConfig& config, std::shared_ptr<SecretStore> secrets) {
                                 return std::make_shared<WebDAVProvider>(config, std::move(secrets));
                             });
}

} // namespace vornhale
