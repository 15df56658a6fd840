/*
 * Builds private keys from a seed, scalar, DER or fresh generation, and signs with whichever kind
 * the variant holds. The Ed25519 and ECDSA factories derive the public half from the EvpKey before
 * storing both, so the two match from the start. Both public sign overloads end in signMessage and
 * differ only in the RSA algorithm they pass.
 */
#include "VornhaleSSH/SSHPrivateKey.hpp"

namespace vornhale::ssh {

namespace {

// The point is read before `key` is moved away; the other order would ask a moved-from EvpKey.
template <ECDSACurve C> ECDSAPrivateKey<C> ecdsaFrom(EvpKey key) {
    auto publicKey = ECDSAPublicKey<C>::make(key.ecPoint());
    return ECDSAPrivateKey<C>{std::move(key), std::move(publicKey)};
}

// Turns a runtime curve into a template argument. `key` must already lie on `curve`; callers pass
// the same value to EvpKey and to this.
SSHPrivateKey ecdsaKey(ECDSACurve curve, EvpKey key) {
    switch (curve) {
    case ECDSACurve::p256: return SSHPrivateKey(ecdsaFrom<ECDSACurve::p256>(std::move(key)));
    case ECDSACurve::p384: return SSHPrivateKey(ecdsaFrom<ECDSACurve::p384>(std::move(key)));
    case ECDSACurve::p521: return SSHPrivateKey(ecdsaFrom<ECDSACurve::p521>(std::move(key)));
    }
    return SSHPrivateKey(ecdsaFrom<ECDSACurve::p256>(std::move(key)));
}

SSHPrivateKey ed25519Key(EvpKey key) {
    auto publicKey = Ed25519PublicKey::make(key.ed25519RawPublic());
    return SSHPrivateKey(Ed25519PrivateKey{std::move(key), std::move(publicKey)});
}

struct Public {
    SSHPublicKey operator()(const Ed25519PrivateKey& k) const { return SSHPublicKey(k.publicKey); }
    template <ECDSACurve C> SSHPublicKey operator()(const ECDSAPrivateKey<C>& k) const { return SSHPublicKey(k.publicKey); }
    SSHPublicKey operator()(const RSAPrivateKey& k) const { return SSHPublicKey(k.publicKey); }
    SSHPublicKey operator()(const std::shared_ptr<const SecureEnclaveP256Signer>& s) const {
        return SSHPublicKey(s->publicKey());
    }
};
// Borrows the message, so it must not outlive it. Only the RSA case looks at `rsaAlgorithm`.
struct Sign {
    std::span<const std::uint8_t> message;
    SSHRSASignatureAlgorithm rsaAlgorithm;
    SSHSignature operator()(const Ed25519PrivateKey& k) const {
        // No digest is named because Ed25519 hashes the message itself.
        return SSHSignature(SSHSignature::Ed25519{k.key.sign(Digest::none, message)});
    }
    template <ECDSACurve C> SSHSignature operator()(const ECDSAPrivateKey<C>& k) const {
        // The DER form varies in length, while SSHSignature keeps r and s each padded to the field
        // width: 64 bytes in all for P-256.
        const Bytes der = k.key.sign(digestFor(C), message);
        return SSHSignature(SSHSignature::ECDSA<C>{ecdsaSignatureToRaw(der, curveInfo(C).fieldWidth)});
    }
    SSHSignature operator()(const RSAPrivateKey& k) const { return SSHSignature(k.signature(message, rsaAlgorithm)); }
    SSHSignature operator()(const std::shared_ptr<const SecureEnclaveP256Signer>& s) const {
        // The signer already returns raw r‖s, so there is no DER step; SSHSignature::ecdsa checks
        // the length.
        return SSHSignature::ecdsa(ECDSACurve::p256, s->sign(message));
    }
};

} // namespace

SSHPrivateKey SSHPrivateKey::ed25519(std::span<const std::uint8_t> seed) { return ed25519Key(EvpKey::ed25519Private(seed)); }
SSHPrivateKey SSHPrivateKey::generateEd25519() { return ed25519Key(EvpKey::ed25519Generate()); }
SSHPrivateKey SSHPrivateKey::ecdsa(ECDSACurve curve, std::span<const std::uint8_t> scalar) {
    return ecdsaKey(curve, EvpKey::ecPrivate(curve, scalar));
}
SSHPrivateKey SSHPrivateKey::generateECDSA(ECDSACurve curve) { return ecdsaKey(curve, EvpKey::ecGenerate(curve)); }
SSHPrivateKey SSHPrivateKey::rsa(std::span<const std::uint8_t> der, SSHRSASignatureAlgorithm userAuthAlgorithm) {
    return SSHPrivateKey(RSAPrivateKey::fromPKCS1DER(der, userAuthAlgorithm));
}
SSHPrivateKey SSHPrivateKey::secureEnclaveP256(std::shared_ptr<const SecureEnclaveP256Signer> signer) {
    // Checked here because Public and Sign dereference the signer without a test.
    VORNHALE_PRECONDITION(signer != nullptr, "a Secure Enclave key without a signer");
    return SSHPrivateKey(std::move(signer));
}

SSHPublicKey SSHPrivateKey::publicKey() const {
    return std::visit(Public{}, backingKey);
}

std::vector<std::string> SSHPrivateKey::hostKeyAlgorithms() const {
    // An RSA key's prefix is "ssh-rsa", which names the key format and not a signature algorithm,
    // so it cannot be used here.
    if (std::holds_alternative<RSAPrivateKey>(backingKey)) return {std::string(wireName(SSHRSASignatureAlgorithm::sha512))};
    return {publicKey().keyPrefix()};
}

SSHSignature SSHPrivateKey::signMessage(std::span<const std::uint8_t> message, SSHRSASignatureAlgorithm rsaAlgorithm) const {
    return std::visit(Sign{message, rsaAlgorithm}, backingKey);
}

SSHSignature SSHPrivateKey::sign(std::span<const std::uint8_t> digest) const {
    // The exchange hash goes in as a message, so ECDSA and RSA hash it once more.
    return signMessage(digest, SSHRSASignatureAlgorithm::sha512);
}

SSHSignature SSHPrivateKey::sign(const ByteBuffer& payload) const {
    const auto* rsa = std::get_if<RSAPrivateKey>(&backingKey);
    // For a key that is not RSA the value is a filler that Sign ignores.
    const auto algorithm = rsa ? rsa->publicKey.userAuthAlgorithm : SSHRSASignatureAlgorithm::sha512;
    return payload.withReadableBytes([&](std::span<const std::uint8_t> bytes) { return signMessage(bytes, algorithm); });
}

} // namespace vornhale::ssh
