#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vornhale::ssh {

// The two numbers of an open channel: ours (the recipient the peer writes to us) and the
// peer's (the recipient we write to it).
struct SSHChannelIdentifier {
    std::uint32_t localChannelID = 0;
    std::uint32_t peerChannelID = 0;

    std::string description() const {
        return "SSHChannelIdentifier(local: " + std::to_string(localChannelID) + ", peer: " +
               std::to_string(peerChannelID) + ")";
    }
    bool operator==(const SSHChannelIdentifier&) const = default;
};

} // namespace vornhale::ssh

template <> struct std::hash<vornhale::ssh::SSHChannelIdentifier> {
    std::size_t operator()(const vornhale::ssh::SSHChannelIdentifier& id) const noexcept {
        return std::hash<std::uint64_t>()((std::uint64_t{id.localChannelID} << 32) | id.peerChannelID);
    }
};
