#pragma once

#include <variant>

#include "VornhaleSSH/SSHClientConfiguration.hpp"
#include "VornhaleSSH/SSHServerConfiguration.hpp"

namespace vornhale::ssh {

// The side a connection plays, with its settings.
using SSHConnectionRole = std::variant<SSHClientConfiguration, SSHServerConfiguration>;

} // namespace vornhale::ssh
