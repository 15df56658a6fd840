#include "VornhaleSSH/RSAKey.hpp"

#include "VornhaleSSH/CryptoError.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"

namespace vornhale::ssh {

namespace {

Digest digestOf(SSHRSASignatureAlgorithm algorithm) {
    return algorithm == SSHRSASignatureAlgorithm::sha256 ? Digest::sha256 : Digest::sha512;
}

std::span<const std::uint8_t> stripped(std::span<const std::uint8_t> magnitude) {
    std::size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    return magnitude.subspan(skip);
}

std::size_t bitLength(std::span<const std::uint8_t> magnitude) {
    if (magnitude.empty()) return 0;
    std::size_t bits = 8 * (magnitude.size() - 1);
    for (std::uint8_t first = magnitude[0]; first != 0; first >>= 1) ++bits;
    return bits;
}

// One DER element of the expected tag from the front of `input`; what follows it is left
// in `input`. Lengths may be non-minimal; 0x80 (indefinite) and more than four length
// bytes are refused.
std::optional<std::span<const std::uint8_t>> derElement(std::span<const std::uint8_t>& input, std::uint8_t tag) {
    if (input.size() < 2 || input[0] != tag) return std::nullopt;
    std::size_t at = 2;
    std::uint64_t length = input[1];
    if (length >= 0x80) {
        const std::size_t count = length - 0x80;
        if (count < 1 || count > 4 || input.size() < 2 + count) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | input[2 + i];
        at += count;
    }
    if (input.size() - at < length) return std::nullopt;
    auto content = input.subspan(at, static_cast<std::size_t>(length));
    input = input.subspan(at + static_cast<std::size_t>(length));
    return content;
}

} // namespace

std::string_view wireName(SSHRSASignatureAlgorithm algorithm) {
    return algorithm == SSHRSASignatureAlgorithm::sha256 ? "rsa-sha2-256" : "rsa-sha2-512";
}

std::optional<SSHRSASignatureAlgorithm> rsaSignatureAlgorithm(const net::ByteBuffer& name) {
    for (auto algorithm : allRSASignatureAlgorithms)
        if (readableBytesEqual(name, wireName(algorithm))) return algorithm;
    return std::nullopt;
}

RSAPublicKey RSAPublicKey::make(std::span<const std::uint8_t> exponentBytes, std::span<const std::uint8_t> modulusBytes,
                                SSHRSASignatureAlgorithm userAuthAlgorithm) {
    const auto e = stripped(exponentBytes);
    const auto n = stripped(modulusBytes);
    if (e.empty() || n.empty() || bitLength(n) < 1024)
        throw SSHError::invalidDomainParametersForKey("RSA key shorter than 1024 bits");
    // OpenSSL would take the key and then refuse every signature of it.
    if (bitLength(n) > maximumRSAModulusBits) throw SSHError::invalidDomainParametersForKey("malformed RSA public key");
    RSAPublicKey key;
    key.exponent.assign(e.begin(), e.end());
    key.modulus.assign(n.begin(), n.end());
    key.userAuthAlgorithm = userAuthAlgorithm;
    try {
        key.key = EvpKey::rsaPublic(n, e);
    } catch (const CryptoError&) {
        throw SSHError::invalidDomainParametersForKey("malformed RSA public key");
    }
    return key;
}

bool RSAPublicKey::isValidSignature(const RSASignature& signature, std::span<const std::uint8_t> message) const {
    const std::size_t m = modulus.size();
    const std::size_t k = signature.bytes.size();
    if (k > m) return false;
    Bytes padded(m - k, 0);
    padded.insert(padded.end(), signature.bytes.begin(), signature.bytes.end());
    return key.verify(digestOf(signature.algorithm), message, padded);
}

RSAPrivateKey RSAPrivateKey::fromPKCS1DER(std::span<const std::uint8_t> der, SSHRSASignatureAlgorithm userAuthAlgorithm) {
    const auto malformed = [] { return SSHError::invalidDomainParametersForKey("malformed RSA private key"); };
    std::span<const std::uint8_t> input = der;
    auto sequence = derElement(input, 0x30);
    if (!sequence) throw malformed();
    auto version = derElement(*sequence, 0x02);
    auto modulus = version ? derElement(*sequence, 0x02) : std::nullopt;
    auto exponent = modulus ? derElement(*sequence, 0x02) : std::nullopt;
    if (!exponent) throw malformed();
    RSAPrivateKey key;
    key.publicKey = RSAPublicKey::make(*exponent, *modulus, userAuthAlgorithm);
    try {
        key.key = EvpKey::rsaPrivate(der);
    } catch (const CryptoError&) {
        throw malformed();
    }
    // The key that signs must be the key we show: OpenSSL's strict DER reading and ours
    // could differ only on a forged encoding, and that is refused.
    const auto [decodedModulus, decodedExponent] = key.key.rsaNumbers();
    if (decodedModulus != key.publicKey.modulus || decodedExponent != key.publicKey.exponent) throw malformed();
    // OpenSSL takes private parts that do not belong to the modulus (a damaged file); such a
    // key signs what its public key never verifies. One signature tells, far sooner than
    // OpenSSL's own key check with its primality tests.
    static constexpr std::string_view probe = "RSA key pair probe";
    try {
        if (!key.publicKey.isValidSignature(key.signature(asBytes(probe), SSHRSASignatureAlgorithm::sha256), asBytes(probe)))
            throw malformed();
    } catch (const CryptoError&) {
        throw malformed();
    }
    return key;
}

RSASignature RSAPrivateKey::signature(std::span<const std::uint8_t> message, SSHRSASignatureAlgorithm algorithm) const {
    return RSASignature{algorithm, key.sign(digestOf(algorithm), message)};
}

} // namespace vornhale::ssh
