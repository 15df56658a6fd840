#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VornhaleSSH/SSHClientConfiguration.hpp"
#include "VornhaleSSH/SSHPrivateKey.hpp"
#include "VornhaleSSH/SSHServerUserAuthenticationDelegate.hpp"

namespace vornhale::ssh {

// A server's settings. A plain value; its delegates are shared by every copy.
class SSHServerConfiguration {
public:
    // Sent directly ahead of a success, and at no other time.
    struct UserAuthBanner {
        std::string message;
        std::string languageTag;  // may be empty
        bool operator==(const UserAuthBanner&) const = default;
    };

    SSHServerConfiguration(std::vector<SSHPrivateKey> hostKeys,
                           std::shared_ptr<SSHServerUserAuthenticationDelegate> userAuthDelegate,
                           std::shared_ptr<GlobalRequestDelegate> globalRequestDelegate = nullptr,
                           std::optional<UserAuthBanner> banner = std::nullopt);
    SSHServerConfiguration(std::vector<SSHPrivateKey> hostKeys,
                           std::shared_ptr<SSHServerUserAuthenticationDelegate> userAuthDelegate,
                           std::shared_ptr<GlobalRequestDelegate> globalRequestDelegate,
                           std::optional<UserAuthBanner> banner, TransportProtectionSchemes transportProtectionSchemes);

    std::shared_ptr<SSHServerUserAuthenticationDelegate> userAuthDelegate;
    std::shared_ptr<GlobalRequestDelegate> globalRequestDelegate;
    std::vector<SSHPrivateKey> hostKeys;
    std::optional<UserAuthBanner> banner;
    TransportProtectionSchemes transportProtectionSchemes;
    // How many requests one connection may make; absent allows 1024.
    std::optional<std::int64_t> maxAuthAttempts;

    std::int64_t maximumPacketSize() const { return maximumPacketSize_; }
    void setMaximumPacketSize(std::int64_t size);

private:
    std::int64_t maximumPacketSize_ = defaultMaximumPacketSize;
};

} // namespace vornhale::ssh
