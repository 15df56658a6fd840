#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "VornhaleSSH/GlobalRequestDelegate.hpp"
#include "VornhaleSSH/SSHClientServerAuthenticationDelegate.hpp"
#include "VornhaleSSH/SSHClientUserAuthenticationDelegate.hpp"
#include "VornhaleSSH/SSHPublicKey.hpp"
#include "VornhaleSSH/SSHTransportProtection.hpp"

namespace vornhale::ssh {

using TransportProtectionSchemes = std::vector<const SSHTransportProtection::Scheme*>;

// The largest packet a connection accepts lies in this range: the upper bound is 1024 below
// 2^32 - 1, so a packet's framing still fits a 32-bit length.
inline constexpr std::int64_t smallestMaximumPacketSize = 32768;
inline constexpr std::int64_t largestMaximumPacketSize = 4294966271;
inline constexpr std::int64_t defaultMaximumPacketSize = 131072;
// Stops the process for a size outside the range: the caller must respect it.
void requireMaximumPacketSizeInRange(std::int64_t size);

// A client's settings. A plain value; its delegates are shared by every copy.
class SSHClientConfiguration {
public:
    // A DefaultGlobalRequestDelegate stands in for an absent global-request delegate.
    SSHClientConfiguration(std::shared_ptr<SSHClientUserAuthenticationDelegate> userAuthDelegate,
                           std::shared_ptr<SSHClientServerAuthenticationDelegate> serverAuthDelegate,
                           std::shared_ptr<GlobalRequestDelegate> globalRequestDelegate = nullptr);
    SSHClientConfiguration(std::shared_ptr<SSHClientUserAuthenticationDelegate> userAuthDelegate,
                           std::shared_ptr<SSHClientServerAuthenticationDelegate> serverAuthDelegate,
                           std::shared_ptr<GlobalRequestDelegate> globalRequestDelegate,
                           TransportProtectionSchemes transportProtectionSchemes);

    std::shared_ptr<SSHClientUserAuthenticationDelegate> userAuthDelegate;
    std::shared_ptr<SSHClientServerAuthenticationDelegate> serverAuthDelegate;
    std::shared_ptr<GlobalRequestDelegate> globalRequestDelegate;
    TransportProtectionSchemes transportProtectionSchemes;
    // The pinned host key: offered first in the exchange; the host-key delegate compares.
    std::optional<SSHPublicKey> expectedHostKey;

    std::int64_t maximumPacketSize() const { return maximumPacketSize_; }
    void setMaximumPacketSize(std::int64_t size);

private:
    std::int64_t maximumPacketSize_ = defaultMaximumPacketSize;
};

} // namespace vornhale::ssh
