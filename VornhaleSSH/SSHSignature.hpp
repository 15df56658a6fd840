#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <variant>

#include "VornhaleSSH/ECDSACurve.hpp"
#include "VornhaleSSH/RSAKey.hpp"
#include "VornhaleSSH/net/ByteBuffer.hpp"

namespace vornhale::ssh {

using net::ByteBuffer;

// A signature of one of the kinds SSH speaks. Compared and hashed on its raw form.
class SSHSignature {
public:
    // Ed25519 signature bytes: a slice of the received buffer as read, or bytes as signed.
    struct Ed25519 {
        std::variant<ByteBuffer, Bytes> rawBytes;
        Bytes bytes() const;
        bool operator==(const Ed25519& other) const { return bytes() == other.bytes(); }
    };
    // r then s, each to the curve's full field width (64, 96 or 132 bytes in all).
    template <ECDSACurve C> struct ECDSA {
        Bytes rawRepresentation;
        bool operator==(const ECDSA&) const = default;
    };
    using BackingSignature = std::variant<Ed25519, ECDSA<ECDSACurve::p256>, ECDSA<ECDSACurve::p384>,
                                          ECDSA<ECDSACurve::p521>, RSASignature>;

    SSHSignature() = default;
    explicit SSHSignature(BackingSignature backing) : backingSignature(std::move(backing)) {}
    // A raw r‖s of the curve's size; another size stops the process.
    static SSHSignature ecdsa(ECDSACurve curve, Bytes rawRepresentation);

    BackingSignature backingSignature;

    bool operator==(const SSHSignature& other) const { return backingSignature == other.backingSignature; }
    std::size_t hashValue() const;
    // The signature's type name and byte count, for logs; never its bytes.
    std::string description() const;
};

// Type-name string, then the blob string. Returns the bytes written.
std::size_t writeSSHSignature(ByteBuffer& buffer, const SSHSignature& signature);
std::size_t writeECDSAP256Signature(ByteBuffer& buffer, const SSHSignature::ECDSA<ECDSACurve::p256>& signature);
std::size_t writeECDSAP384Signature(ByteBuffer& buffer, const SSHSignature::ECDSA<ECDSACurve::p384>& signature);
std::size_t writeECDSAP521Signature(ByteBuffer& buffer, const SSHSignature::ECDSA<ECDSACurve::p521>& signature);
// Nothing when the bytes end too early (the reader index is then not restored: callers
// read from the content of an enclosing string). Throws SSHError unknownSignature for a
// type it does not know and invalidSSHMessage for an ECDSA number wider than its curve.
std::optional<SSHSignature> readSSHSignature(ByteBuffer& buffer);

// Combines hash values as the keys, signatures and certificates do.
std::size_t hashCombine(std::size_t seed, std::size_t value);
std::size_t hashBytes(std::span<const std::uint8_t> bytes);

} // namespace vornhale::ssh

template <> struct std::hash<vornhale::ssh::SSHSignature> {
    std::size_t operator()(const vornhale::ssh::SSHSignature& s) const noexcept { return s.hashValue(); }
};
