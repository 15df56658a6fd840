#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fp/DomainManager.hpp"
#include "fp/ExtensionFactory.hpp"

namespace vornhale::fp {

// What the host program was asked to do.
//   --domain <id> [--idle-seconds <n>] [--foreground]   serve one domain
//   --remove all|preserve --domain <id>                  remove a domain no host serves
//   --disable <id> | --enable <id>                       the switch that turns a domain off and on
//   --present-all                                        start a host for every enabled domain
struct HostOptions {
    enum class Action { serve, remove, disable, enable, presentAll };

    Action action = Action::serve;
    std::string identifier;
    int idleSeconds = 60;
    bool foreground = false;
    DomainRemovalMode removal = DomainRemovalMode::removeAll;

    // None for a wrong use.
    static std::optional<HostOptions> parse(const std::vector<std::string>& arguments);
    bool operator==(const HostOptions&) const = default;
};

// The host program: `arguments` without the program's name; the exit status. Serving
// returns once the domain's control socket answers and leaves the host in the background
// (0); 75 when another host holds the domain, 69 when FUSE cannot be used, 64 for a wrong
// use, 1 and the reason on standard error for any other failure. The program has set
// fp::System's roots before.
int runHost(const std::vector<std::string>& arguments, ExtensionFactory& factory);

} // namespace vornhale::fp
