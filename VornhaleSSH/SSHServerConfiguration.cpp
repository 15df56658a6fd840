/*
 * Fills in and checks a server's settings: a missing global-request delegate is replaced by the
 * default one, while a missing user-authentication delegate is a broken precondition.
 */
#include "VornhaleSSH/SSHServerConfiguration.hpp"

#include "platform/Check.hpp"

namespace vornhale::ssh {

// Supplies the bundled protection schemes and leaves the rest to the longer constructor, so
// defaults and checks live in one place.
SSHServerConfiguration::SSHServerConfiguration(std::vector<SSHPrivateKey> keys,
                                               std::shared_ptr<SSHServerUserAuthenticationDelegate> userAuth,
                                               std::shared_ptr<GlobalRequestDelegate> globalRequest,
                                               std::optional<UserAuthBanner> bannerText)
    : SSHServerConfiguration(std::move(keys), std::move(userAuth), std::move(globalRequest), std::move(bannerText),
                             bundledTransportProtectionSchemes()) {}

SSHServerConfiguration::SSHServerConfiguration(std::vector<SSHPrivateKey> keys,
                                               std::shared_ptr<SSHServerUserAuthenticationDelegate> userAuth,
                                               std::shared_ptr<GlobalRequestDelegate> globalRequest,
                                               std::optional<UserAuthBanner> bannerText, TransportProtectionSchemes schemes)
    : userAuthDelegate(std::move(userAuth)),
      globalRequestDelegate(globalRequest ? std::move(globalRequest) : std::make_shared<DefaultGlobalRequestDelegate>()),
      hostKeys(std::move(keys)),
      banner(std::move(bannerText)),
      transportProtectionSchemes(std::move(schemes)) {
    // Tests the member, because the parameter `userAuth` was moved from above and is null by now
    // whatever the caller gave.
    VORNHALE_PRECONDITION(userAuthDelegate != nullptr, "a server configuration without its delegate");
}

void SSHServerConfiguration::setMaximumPacketSize(std::int64_t size) {
    // Comes before the assignment, so a size it refuses is never stored.
    requireMaximumPacketSizeInRange(size);
    maximumPacketSize_ = size;
}

} // namespace vornhale::ssh
