#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "VornhaleSSH/ExpectedKeySizes.hpp"
#include "VornhaleSSH/SSHSessionKeys.hpp"
#include "VornhaleSSH/net/ByteBuffer.hpp"

namespace vornhale::ssh {

using net::ByteBuffer;

// Seals outbound and opens inbound binary packets once keys are in force; one object serves
// both directions of a connection.
class SSHTransportProtection {
public:
    // A scheme as the key exchange sees it: static data, compared by identity.
    struct Scheme {
        std::string_view cipherName;
        std::optional<std::string_view> macName;
        std::size_t cipherBlockSize;
        ExpectedKeySizes expectedKeySizes;
        std::unique_ptr<SSHTransportProtection> (*make)(const SSHSessionKeys& keys);

        bool operator==(const Scheme& other) const { return this == &other; }
    };

    virtual ~SSHTransportProtection() = default;

    virtual const Scheme& scheme() const = 0;
    virtual std::size_t macByteCount() const = 0;
    virtual bool lengthIsEncrypted() const = 0;

    // Fails, changing nothing, when the keys do not fit the scheme.
    virtual void replaceKeys(const SSHSessionKeys& keys) = 0;
    // Makes the first cipherBlockSize bytes at the reader index readable in place.
    virtual void decryptFirstBlock(ByteBuffer& packet) = 0;
    // `packet` holds exactly one packet and is consumed; returns the payload.
    virtual ByteBuffer decryptAndVerifyRemainder(ByteBuffer& packet, std::uint32_t sequenceNumber) = 0;
    // `packet`'s readable bytes are exactly one packet; sealed in place, the MAC appended.
    virtual void encryptPacket(ByteBuffer& packet, std::uint32_t sequenceNumber) = 0;
};

// The schemes offered by default, most preferred first.
const std::vector<const SSHTransportProtection::Scheme*>& bundledTransportProtectionSchemes();

} // namespace vornhale::ssh
