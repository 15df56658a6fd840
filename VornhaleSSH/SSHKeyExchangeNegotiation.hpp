#pragma once

#include <span>
#include <string>

#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/SSHTransportProtection.hpp"

namespace vornhale::ssh {

// What two KEXINITs agree on (RFC 4253 section 7.1).
struct SSHKeyExchangeNegotiation {
    std::string negotiatedKeyExchangeAlgorithm;
    std::string negotiatedHostKeyAlgorithm;
    const SSHTransportProtection::Scheme* negotiatedProtection = nullptr;

    bool operator==(const SSHKeyExchangeNegotiation&) const = default;

    // The client's lists give the order, the server's membership; `schemes` are ours, most
    // preferred first. Throws SSHError keyExchangeNegotiationFailure, without diagnostics.
    static SSHKeyExchangeNegotiation negotiate(const SSHMessage::KeyExchangeMessage& client,
                                               const SSHMessage::KeyExchangeMessage& server,
                                               std::span<const SSHTransportProtection::Scheme* const> schemes);

    // The peer announced a guessed first packet that was made for other first choices than ours,
    // so it is to be dropped.
    static bool peerGuessIsWrong(const SSHMessage::KeyExchangeMessage& ours, const SSHMessage::KeyExchangeMessage& peer);
};

// Appends string(I_C) and string(I_S) to the exchange-hash input. A KEXINIT that was received
// goes in as the bytes that came, since the peer hashes those and the reader tolerates forms our
// writer does not produce (a boolean above 1, empty names); one of ours is written as it goes out.
void appendKeyExchangeInits(ByteBuffer& exchangeBytes, const SSHMessage::KeyExchangeMessage& client,
                            const SSHMessage::KeyExchangeMessage& server);

} // namespace vornhale::ssh
