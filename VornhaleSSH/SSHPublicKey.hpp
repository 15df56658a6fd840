#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VornhaleSSH/ECDSACurve.hpp"
#include "VornhaleSSH/EvpKey.hpp"
#include "VornhaleSSH/RSAKey.hpp"
#include "VornhaleSSH/SSHCertifiedPublicKey.hpp"
#include "VornhaleSSH/SSHSignature.hpp"
#include "VornhaleSSH/net/ByteBuffer.hpp"

namespace vornhale::ssh {

struct Ed25519PublicKey {
    std::array<std::uint8_t, 32> raw{};
    EvpKey key;
    // Throws CryptoError for anything but 32 bytes of a valid key.
    static Ed25519PublicKey make(std::span<const std::uint8_t> raw);
    bool operator==(const Ed25519PublicKey& other) const { return raw == other.raw; }
};

template <ECDSACurve C> struct ECDSAPublicKey {
    Bytes raw;  // X then Y, each to the field width
    EvpKey key;
    // From the uncompressed X9.63 point; throws CryptoError for another form or a point off the curve.
    static ECDSAPublicKey make(std::span<const std::uint8_t> point);
    Bytes x963Representation() const;
    bool operator==(const ECDSAPublicKey& other) const { return raw == other.raw; }
};

// A public key: it verifies, is sent to the peer as a blob and is pinned as OpenSSH text.
class SSHPublicKey {
public:
    using BackingKey = std::variant<Ed25519PublicKey, ECDSAPublicKey<ECDSACurve::p256>, ECDSAPublicKey<ECDSACurve::p384>,
                                    ECDSAPublicKey<ECDSACurve::p521>, RSAPublicKey, SSHCertifiedPublicKey>;

    explicit SSHPublicKey(BackingKey backing) : backingKey(std::move(backing)) {}
    explicit SSHPublicKey(SSHCertifiedPublicKey certificate) : backingKey(std::move(certificate)) {}

    // "type base64 [comment]". Throws SSHError invalidOpenSSHPublicKey, or the blob reader's errors.
    static SSHPublicKey fromOpenSSH(std::string_view text);
    // The type, one space and the Base64 of the blob; no comment, no line end.
    std::string openSSHText() const;
    // "SHA256:" and the unpadded Base64 of SHA-256 over the blob, as ssh-keygen -l shows it.
    std::string fingerprint() const;

    std::string keyPrefix() const;
    std::vector<std::string> hostKeyAlgorithms() const;
    bool isRSA() const { return std::holds_alternative<RSAPublicKey>(backingKey); }

    // Never throw: a signature of another kind, or one that does not verify, is false.
    bool isValidSignature(const SSHSignature& signature, std::span<const std::uint8_t> digest) const;
    bool isValidSignature(const SSHSignature& signature, const ByteBuffer& payload) const;

    bool operator==(const SSHPublicKey& other) const { return backingKey == other.backingKey; }
    std::size_t hashValue() const;

    BackingKey backingKey;
};

// The blob: type-name string, then the key's fields. Returns the bytes written.
std::size_t writeSSHHostKey(ByteBuffer& buffer, const SSHPublicKey& key);
// The fields without the type name; a certified key has none and stops the process.
std::size_t writeSSHHostKeyBody(ByteBuffer& buffer, const SSHPublicKey& key);
// Nothing when the blob is incomplete; on nothing and on an error the reader index is back
// where it was. Throws SSHError (unknownPublicKey, invalidDomainParametersForKey, the
// certificate's errors) or CryptoError (a key OpenSSL refuses).
std::optional<SSHPublicKey> readSSHHostKey(ByteBuffer& buffer);
std::optional<SSHPublicKey> readSSHHostKeyBody(ByteBuffer& buffer, std::string_view keyType);

} // namespace vornhale::ssh

template <> struct std::hash<vornhale::ssh::SSHPublicKey> {
    std::size_t operator()(const vornhale::ssh::SSHPublicKey& k) const noexcept { return k.hashValue(); }
};
template <> struct std::hash<vornhale::ssh::SSHCertifiedPublicKey> {
    std::size_t operator()(const vornhale::ssh::SSHCertifiedPublicKey& c) const noexcept { return c.hashValue(); }
};
