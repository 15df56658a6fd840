/*
 * Builds a client's settings and guards the two rules they must keep: both authentication
 * delegates are present, and the packet size stays in range. The shorter constructor forwards to
 * the longer one with the bundled schemes, so the delegate check sits in one place. Later size
 * changes go through the setter, which checks before it stores.
 */
#include "VornhaleSSH/SSHClientConfiguration.hpp"

#include "platform/Check.hpp"

namespace vornhale::ssh {

void requireMaximumPacketSizeInRange(std::int64_t size) {
    // Both bounds are inclusive: 4294966271 passes and 4294966272 stops the process. The signed
    // 64-bit parameter lets negative or oversized values arrive here unwrapped.
    VORNHALE_PRECONDITION(size >= smallestMaximumPacketSize && size <= largestMaximumPacketSize,
                          "maximumPacketSize outside 32768...4294966271");
}

SSHClientConfiguration::SSHClientConfiguration(std::shared_ptr<SSHClientUserAuthenticationDelegate> userAuth,
                                               std::shared_ptr<SSHClientServerAuthenticationDelegate> serverAuth,
                                               std::shared_ptr<GlobalRequestDelegate> globalRequest)
    : SSHClientConfiguration(std::move(userAuth), std::move(serverAuth), std::move(globalRequest),
                             bundledTransportProtectionSchemes()) {}

SSHClientConfiguration::SSHClientConfiguration(std::shared_ptr<SSHClientUserAuthenticationDelegate> userAuth,
                                               std::shared_ptr<SSHClientServerAuthenticationDelegate> serverAuth,
                                               std::shared_ptr<GlobalRequestDelegate> globalRequest,
                                               TransportProtectionSchemes schemes)
    : userAuthDelegate(std::move(userAuth)),
      serverAuthDelegate(std::move(serverAuth)),
      globalRequestDelegate(globalRequest ? std::move(globalRequest) : std::make_shared<DefaultGlobalRequestDelegate>()),
      transportProtectionSchemes(std::move(schemes)) {
    // Tests the members, because the parameters were already moved from and are null by now.
    VORNHALE_PRECONDITION(userAuthDelegate && serverAuthDelegate, "a client configuration without its delegates");
}

void SSHClientConfiguration::setMaximumPacketSize(std::int64_t size) {
    requireMaximumPacketSizeInRange(size);
    maximumPacketSize_ = size;
}

} // namespace vornhale::ssh
