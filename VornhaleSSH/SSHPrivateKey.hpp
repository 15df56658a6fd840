#pragma once

#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "VornhaleSSH/EvpKey.hpp"
#include "VornhaleSSH/RSAKey.hpp"
#include "VornhaleSSH/SSHPublicKey.hpp"
#include "VornhaleSSH/SSHSignature.hpp"

namespace vornhale::ssh {

// A P-256 key held by hardware that signs without ever showing its private scalar. Linux has
// no such store, so nothing here makes one; the case stays for a signer that is given.
class SecureEnclaveP256Signer {
public:
    virtual ~SecureEnclaveP256Signer() = default;
    virtual ECDSAPublicKey<ECDSACurve::p256> publicKey() const = 0;
    // ECDSA P-256 over SHA-256 of the message, as raw r‖s (64 bytes).
    virtual Bytes sign(std::span<const std::uint8_t> message) const = 0;
};

struct Ed25519PrivateKey {
    EvpKey key;
    Ed25519PublicKey publicKey;
};

template <ECDSACurve C> struct ECDSAPrivateKey {
    EvpKey key;
    ECDSAPublicKey<C> publicKey;
};

// A key that signs: a server's host key or a user's key.
class SSHPrivateKey {
public:
    using BackingKey = std::variant<Ed25519PrivateKey, ECDSAPrivateKey<ECDSACurve::p256>, ECDSAPrivateKey<ECDSACurve::p384>,
                                    ECDSAPrivateKey<ECDSACurve::p521>, RSAPrivateKey,
                                    std::shared_ptr<const SecureEnclaveP256Signer>>;

    explicit SSHPrivateKey(BackingKey backing) : backingKey(std::move(backing)) {}

    // The 32-byte seed. Throws CryptoError.
    static SSHPrivateKey ed25519(std::span<const std::uint8_t> seed);
    static SSHPrivateKey generateEd25519();
    // The big-endian private scalar, below the curve's order. Throws CryptoError.
    static SSHPrivateKey ecdsa(ECDSACurve curve, std::span<const std::uint8_t> scalar);
    static SSHPrivateKey generateECDSA(ECDSACurve curve);
    // A PKCS#1 RSAPrivateKey in DER; `userAuthAlgorithm` is the variant it signs in with.
    static SSHPrivateKey rsa(std::span<const std::uint8_t> pkcs1DER, SSHRSASignatureAlgorithm userAuthAlgorithm);
    static SSHPrivateKey secureEnclaveP256(std::shared_ptr<const SecureEnclaveP256Signer> signer);

    SSHPublicKey publicKey() const;
    // The one host-key algorithm the key serves under; RSA always "rsa-sha2-512".
    std::vector<std::string> hostKeyAlgorithms() const;

    // Signs an exchange hash; RSA always with SHA-512. Throws CryptoError.
    SSHSignature sign(std::span<const std::uint8_t> digest) const;
    // Signs user-authentication data (the readable bytes, not consumed); RSA with the key's
    // user-authentication variant. Throws CryptoError.
    SSHSignature sign(const ByteBuffer& payload) const;

    BackingKey backingKey;

private:
    SSHSignature signMessage(std::span<const std::uint8_t> message, SSHRSASignatureAlgorithm rsaAlgorithm) const;
};

} // namespace vornhale::ssh
