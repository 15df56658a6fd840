#pragma once

#include <variant>

#include "VornhaleSSH/SSHClientConfiguration.hpp"
#include "VornhaleSSH/SSHServerConfiguration.hpp"

namespace vornhale::ssh {

using SSHConnectionRoleVariant = std::variant<SSHClientConfiguration, SSHServerConfiguration>;

// The side a connection plays, with its settings: a client or a server configuration. Every
// holder keeps its own copy; the delegates inside are shared by all copies.
class SSHConnectionRole : public SSHConnectionRoleVariant {
public:
    using SSHConnectionRoleVariant::SSHConnectionRoleVariant;

    static SSHConnectionRole client(SSHClientConfiguration configuration) { return SSHConnectionRole(std::move(configuration)); }
    static SSHConnectionRole server(SSHServerConfiguration configuration) { return SSHConnectionRole(std::move(configuration)); }

    bool isClient() const { return std::holds_alternative<SSHClientConfiguration>(*this); }
    bool isServer() const { return std::holds_alternative<SSHServerConfiguration>(*this); }
    // Null in the other role.
    const SSHClientConfiguration* clientConfiguration() const { return std::get_if<SSHClientConfiguration>(this); }
    const SSHServerConfiguration* serverConfiguration() const { return std::get_if<SSHServerConfiguration>(this); }
};

} // namespace vornhale::ssh
