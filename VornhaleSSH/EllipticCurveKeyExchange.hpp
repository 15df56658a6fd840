#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VornhaleSSH/ExpectedKeySizes.hpp"
#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/SSHPrivateKey.hpp"
#include "VornhaleSSH/SSHSessionKeys.hpp"
#include "platform/Digest.hpp"

struct evp_pkey_st;

namespace vornhale::ssh {

// What leaves a key exchange: the connection's session identifier and this exchange's keys.
struct KeyExchangeResult {
    ByteBuffer sessionID;
    SSHSessionKeys keys;
    bool operator==(const KeyExchangeResult&) const = default;
};

// One curve of the ECDH exchanges: static data, compared by identity.
struct ECDHCurve {
    enum class Kind { x25519, p256, p384, p521 };
    Kind kind;
    std::vector<std::string> algorithmNames;
    vornhale::Digest::Algorithm hash;

    static const ECDHCurve curve25519;
    static const ECDHCurve p256;
    static const ECDHCurve p384;
    static const ECDHCurve p521;
    bool operator==(const ECDHCurve& other) const { return this == &other; }
};

enum class SSHRole { client, server };

// ECDH key exchange (RFC 5656, RFC 8731) and the key derivation of RFC 4253 section 7.2.
// One value per key exchange: a fresh ephemeral key each time.
class EllipticCurveKeyExchange {
public:
    EllipticCurveKeyExchange(const ECDHCurve& curve, SSHRole ourRole, std::optional<ByteBuffer> previousSessionIdentifier);

    const ECDHCurve& curve() const { return curve_; }

    // Client: Q_C.
    ByteBuffer makeClientPublicKey() const;
    // Server: the keys and the reply, H signed with `hostKey`.
    std::pair<KeyExchangeResult, SSHMessage::KeyExchangeECDHReplyMessage> answerClient(
        const SSHMessage::KeyExchangeECDHInitMessage& message, const SSHPrivateKey& hostKey, ByteBuffer& exchangeBytes,
        const ExpectedKeySizes& sizes);
    // Client: the keys, once the reply's signature over H verifies.
    KeyExchangeResult acceptServerReply(const SSHMessage::KeyExchangeECDHReplyMessage& message, ByteBuffer& exchangeBytes,
                                        const ExpectedKeySizes& sizes);

    // The shared secret as an mpint is hashed the same way by H and the key derivation.
    static void feedMPInt(vornhale::Digest& hasher, std::span<const std::uint8_t> secret);

private:
    struct Computed {
        ByteBuffer sessionID;
        Bytes exchangeHash;
        SSHSessionKeys keys;
    };
    // `hostKeyBlob` and `peerKey` are hashed as the bytes given (received bytes for a peer's).
    Computed compute(const ByteBuffer& peerKey, const ByteBuffer& hostKeyBlob, ByteBuffer& exchangeBytes,
                     const ExpectedKeySizes& sizes);
    Bytes agree(const ByteBuffer& peerKey) const;

    const ECDHCurve& curve_;
    SSHRole role_;
    std::optional<ByteBuffer> previousSessionIdentifier_;
    std::shared_ptr<evp_pkey_st> ourKey_;
    Bytes ourPublic_;
};

} // namespace vornhale::ssh
