#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "VornhaleSSH/SSHPublicKey.hpp"

namespace vornhale::ssh {

// What a server's delegate is asked to decide. A password lives here and is never described.
struct SSHUserAuthenticationRequest {
    struct PublicKey {
        SSHPublicKey publicKey;  // its signature has been verified
        bool operator==(const PublicKey&) const = default;
    };
    struct Password {
        std::string password;
        bool operator==(const Password&) const = default;
    };
    struct HostBased {
        bool operator==(const HostBased&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    using Request = std::variant<PublicKey, Password, HostBased, None>;

    // Only "ssh-connection" is served, so `serviceName` is not kept.
    SSHUserAuthenticationRequest(std::string username, std::string_view serviceName, Request request);

    std::string username;
    Request request;

    bool operator==(const SSHUserAuthenticationRequest&) const = default;
    // The user name, the case's position, then the payload.
    std::size_t hashValue() const;
};

} // namespace vornhale::ssh

template <> struct std::hash<vornhale::ssh::SSHUserAuthenticationRequest> {
    std::size_t operator()(const vornhale::ssh::SSHUserAuthenticationRequest& r) const noexcept { return r.hashValue(); }
};
