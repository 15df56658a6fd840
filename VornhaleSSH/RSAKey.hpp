#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "VornhaleSSH/EvpKey.hpp"
#include "VornhaleSSH/net/ByteBuffer.hpp"

namespace vornhale::ssh {

// The RSA-SHA2 variants of RFC 8332; "ssh-rsa" names only the key format, never a signature.
enum class SSHRSASignatureAlgorithm { sha512, sha256 };

// In order of preference.
inline constexpr std::array<SSHRSASignatureAlgorithm, 2> allRSASignatureAlgorithms = {SSHRSASignatureAlgorithm::sha512,
                                                                                      SSHRSASignatureAlgorithm::sha256};
std::string_view wireName(SSHRSASignatureAlgorithm algorithm);
// The variant whose wire name the readable bytes are, compared byte for byte.
std::optional<SSHRSASignatureAlgorithm> rsaSignatureAlgorithm(const net::ByteBuffer& wireName);

struct RSASignature {
    SSHRSASignatureAlgorithm algorithm = SSHRSASignatureAlgorithm::sha512;
    Bytes bytes;
    bool operator==(const RSASignature&) const = default;
};

// The keys OpenSSL takes: it refuses moduli above this many bits.
inline constexpr std::size_t maximumRSAModulusBits = 16384;

struct RSAPublicKey {
    Bytes exponent;  // big-endian, no leading zero bytes, never empty
    Bytes modulus;   // big-endian, no leading zero bytes, at least 1024 bits
    EvpKey key;
    SSHRSASignatureAlgorithm userAuthAlgorithm = SSHRSASignatureAlgorithm::sha512;

    // Throws SSHError invalidDomainParametersForKey: "RSA key shorter than 1024 bits",
    // "malformed RSA public key".
    static RSAPublicKey make(std::span<const std::uint8_t> exponent, std::span<const std::uint8_t> modulus,
                             SSHRSASignatureAlgorithm userAuthAlgorithm = SSHRSASignatureAlgorithm::sha512);

    // PKCS#1 v1.5 under the signature's own algorithm; a signature shorter than the modulus
    // is left-filled with zeros, a longer one is false. Never throws.
    bool isValidSignature(const RSASignature& signature, std::span<const std::uint8_t> message) const;

    // The handle and the user-authentication variant take no part.
    bool operator==(const RSAPublicKey& other) const { return exponent == other.exponent && modulus == other.modulus; }
};

struct RSAPrivateKey {
    EvpKey key;
    RSAPublicKey publicKey;

    // A PKCS#1 RSAPrivateKey in DER. Throws SSHError invalidDomainParametersForKey
    // ("malformed RSA private key", or the public key's own texts).
    static RSAPrivateKey fromPKCS1DER(std::span<const std::uint8_t> der, SSHRSASignatureAlgorithm userAuthAlgorithm);

    // Throws CryptoError when OpenSSL fails.
    RSASignature signature(std::span<const std::uint8_t> message, SSHRSASignatureAlgorithm algorithm) const;
};

} // namespace vornhale::ssh
