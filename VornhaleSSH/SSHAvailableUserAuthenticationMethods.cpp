/*
 * Defines the named method bits and translates between them and wire names through one table,
 * which serves both directions. A new method needs its own bit, a table row and a wider all mask.
 */
#include "VornhaleSSH/SSHAvailableUserAuthenticationMethods.hpp"

namespace vornhale::ssh {

using Methods = SSHAvailableUserAuthenticationMethods;

const Methods Methods::publicKey{std::uint8_t{1}};
const Methods Methods::password{std::uint8_t{2}};
const Methods Methods::hostBased{std::uint8_t{4}};
// The union of the three bits above: 1 | 2 | 4 = 7.
const Methods Methods::all{std::uint8_t{7}};

namespace {
struct Named {
    Methods method;
    const char* name;
};
// The order failure messages list them in.
const Named named[] = {{Methods{std::uint8_t{2}}, "password"}, {Methods{std::uint8_t{1}}, "publickey"},
                       {Methods{std::uint8_t{4}}, "hostbased"}};
} // namespace

Methods::SSHAvailableUserAuthenticationMethods(const std::vector<std::string>& methodNames) {
    for (const auto& name : methodNames)
        for (const auto& n : named)
            if (name == n.name) insert(n.method);
}

// Bits without a table row are left out, so raw value 8 gives an empty list.
std::vector<std::string> Methods::methodNames() const {
    std::vector<std::string> names;
    for (const auto& n : named)
        if (contains(n.method)) names.emplace_back(n.name);
    return names;
}

} // namespace vornhale::ssh
