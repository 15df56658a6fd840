#pragma once

#include <variant>

#include "VornhaleSSH/SSHClientConfiguration.hpp"
#include "VornhaleSSH/SSHServerConfiguration.hpp"

namespace vornhale::ssh {

// The side a connection plays, with its settings. Every holder keeps its own copy; the
// delegates inside are shared by all copies.
class SSHConnectionRole {
public:
    static SSHConnectionRole client(SSHClientConfiguration configuration) { return SSHConnectionRole(std::move(configuration)); }
    static SSHConnectionRole server(SSHServerConfiguration configuration) { return SSHConnectionRole(std::move(configuration)); }

    bool isClient() const { return std::holds_alternative<SSHClientConfiguration>(value); }
    bool isServer() const { return std::holds_alternative<SSHServerConfiguration>(value); }
    // Null in the other role.
    const SSHClientConfiguration* clientConfiguration() const { return std::get_if<SSHClientConfiguration>(&value); }
    const SSHServerConfiguration* serverConfiguration() const { return std::get_if<SSHServerConfiguration>(&value); }

    std::variant<SSHClientConfiguration, SSHServerConfiguration> value;

private:
    explicit SSHConnectionRole(std::variant<SSHClientConfiguration, SSHServerConfiguration> v) : value(std::move(v)) {}
};

} // namespace vornhale::ssh
