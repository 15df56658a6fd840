#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "VornhaleSSH/ECDSACurve.hpp"
#include "platform/Error.hpp"

struct evp_pkey_st;

namespace vornhale::ssh {

// The hash a signature is made over; none for Ed25519, which hashes by itself.
enum class Digest { none, sha256, sha384, sha512 };

Digest digestFor(ECDSACurve curve);

// A shared handle of an OpenSSL key (EVP_PKEY). Keys are never changed after they are made,
// so copies and threads share one handle. Every failure is a CryptoError.
class EvpKey {
public:
    EvpKey() = default;

    static EvpKey ed25519Public(std::span<const std::uint8_t> raw);
    static EvpKey ed25519Private(std::span<const std::uint8_t> raw);
    static EvpKey ed25519Generate();
    // The point in X9.63 form: exactly 0x04, X and Y; other forms are refused.
    static EvpKey ecPublic(ECDSACurve curve, std::span<const std::uint8_t> point);
    // The private scalar, big-endian; the public point is computed from it.
    static EvpKey ecPrivate(ECDSACurve curve, std::span<const std::uint8_t> scalar);
    static EvpKey ecGenerate(ECDSACurve curve);
    static EvpKey rsaPublic(std::span<const std::uint8_t> modulus, std::span<const std::uint8_t> exponent);
    // A PKCS#1 RSAPrivateKey in DER.
    static EvpKey rsaPrivate(std::span<const std::uint8_t> der);

    std::array<std::uint8_t, 32> ed25519RawPublic() const;
    // Modulus and exponent of an RSA key, big-endian without leading zeros.
    std::pair<Bytes, Bytes> rsaNumbers() const;
    // The uncompressed X9.63 point of an EC key.
    Bytes ecPoint() const;

    // Signs the message (hashing it with `digest` first unless none). ECDSA signatures come
    // as OpenSSL makes them, in DER.
    Bytes sign(Digest digest, std::span<const std::uint8_t> message) const;
    // Never throws: any refusal is false.
    bool verify(Digest digest, std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

    evp_pkey_st* get() const { return key_.get(); }
    explicit operator bool() const { return key_ != nullptr; }

private:
    explicit EvpKey(evp_pkey_st* owned);
    std::shared_ptr<evp_pkey_st> key_;
};

// ECDSA signatures between OpenSSL's DER and SSH's raw r‖s, each to the field width.
Bytes ecdsaSignatureToRaw(std::span<const std::uint8_t> der, std::size_t fieldWidth);
Bytes ecdsaSignatureToDER(std::span<const std::uint8_t> raw);

} // namespace vornhale::ssh
