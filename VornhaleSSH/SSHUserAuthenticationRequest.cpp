/*
 * Builds the request a server's delegate decides on, and hashes it in step with its equality, so
 * equal requests hash alike.
 */
#include "VornhaleSSH/SSHUserAuthenticationRequest.hpp"

#include <functional>

namespace vornhale::ssh {

SSHUserAuthenticationRequest::SSHUserAuthenticationRequest(std::string name, std::string_view, Request r)
    : username(std::move(name)), request(std::move(r)) {}

std::size_t SSHUserAuthenticationRequest::hashValue() const {
    std::size_t seed = 0;
    const auto feed = [&](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
    feed(std::hash<std::string>{}(username));
    // Sets apart the cases without a payload: HostBased feeds 2 and None feeds 3.
    feed(request.index());
    if (const auto* key = std::get_if<PublicKey>(&request)) feed(key->publicKey.hashValue());
    if (const auto* password = std::get_if<Password>(&request)) feed(std::hash<std::string>{}(password->password));
    return seed;
}

} // namespace vornhale::ssh
