#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VornhaleSSH/net/ByteBuffer.hpp"

namespace vornhale::ssh {

using net::ByteBuffer;
class SSHPublicKey;
class SSHSignature;

// An OpenSSH certificate ("...-cert-v01@openssh.com"): a subject key bound by an authority's
// signature to a serial, a type, a key id, principals, a validity window, critical options
// and extensions. Copies share one immutable storage; a setter on a shared certificate
// copies it first. Reading never verifies; validate() does.
class SSHCertifiedPublicKey {
public:
    struct CertificateType {
        std::uint32_t rawValue = 0;
        static const CertificateType user;
        static const CertificateType host;
        std::string description() const;
        bool operator==(const CertificateType&) const = default;
    };

    // Names compare as UTF-8 bytes and sort in byte order.
    using Map = std::map<std::string, std::string>;
    // Seconds since 1970; 0xFFFFFFFFFFFFFFFF as validBefore means forever.
    static constexpr std::uint64_t forever = 0xFFFFFFFFFFFFFFFFULL;

    // Throws SSHError invalidCertificate for a certified subject or authority key and for an
    // RSA subject key. The signature is not verified.
    SSHCertifiedPublicKey(ByteBuffer nonce, std::uint64_t serial, CertificateType type, const SSHPublicKey& key,
                          std::string keyID, std::vector<std::string> validPrincipals, std::uint64_t validAfter,
                          std::uint64_t validBefore, Map criticalOptions, Map extensions,
                          const SSHPublicKey& signatureKey, const SSHSignature& signature);

    // The certificate a public key holds, if it is a certified key.
    static std::optional<SSHCertifiedPublicKey> from(const SSHPublicKey& key);

    const ByteBuffer& nonce() const;
    std::uint64_t serial() const;
    CertificateType type() const;
    const SSHPublicKey& key() const;
    const std::string& keyID() const;
    const std::vector<std::string>& validPrincipals() const;
    std::uint64_t validAfter() const;
    std::uint64_t validBefore() const;
    const Map& criticalOptions() const;
    const Map& extensions() const;
    const SSHPublicKey& signatureKey() const;
    const SSHSignature& signature() const;

    void setNonce(ByteBuffer nonce);
    void setSerial(std::uint64_t serial);
    void setType(CertificateType type);
    // A certified or RSA key is refused with the initialiser's error and nothing changes.
    void setKey(const SSHPublicKey& key);
    void setKeyID(std::string keyID);
    void setValidPrincipals(std::vector<std::string> principals);
    void setValidAfter(std::uint64_t validAfter);
    void setValidBefore(std::uint64_t validBefore);
    void setCriticalOptions(Map options);
    void setExtensions(Map extensions);
    // A certified key is refused with the initialiser's error and nothing changes.
    void setSignatureKey(const SSHPublicKey& key);
    void setSignature(const SSHSignature& signature);

    // Checks authority, signature, type, principal, window and critical options in that
    // order, at the wall clock's time; returns the critical options. Throws SSHError
    // invalidCertificate with the first failure's text.
    Map validate(std::string_view principal, CertificateType type, const std::vector<SSHPublicKey>& allowedAuthoritySigningKeys,
                 const std::vector<std::string>& acceptableCriticalOptions) const;
    Map validate(std::string_view principal, CertificateType type, const std::vector<SSHPublicKey>& allowedAuthoritySigningKeys,
                 const std::vector<std::string>& acceptableCriticalOptions,
                 std::chrono::system_clock::time_point now) const;

    bool operator==(const SSHCertifiedPublicKey& other) const;
    std::size_t hashValue() const;
    std::string debugDescription() const;

    // "ssh-ed25519-cert-v01@openssh.com" and the like, by the subject key's kind.
    std::string_view certificateTypeName() const;

private:
    struct Backing;
    explicit SSHCertifiedPublicKey(std::shared_ptr<Backing> backing) : backing_(std::move(backing)) {}
    Backing& mutableBacking();
    std::shared_ptr<Backing> backing_;

    friend std::optional<SSHCertifiedPublicKey> readCertifiedKeyBody(ByteBuffer& buffer, std::string_view typeName);
};

// The base key type name of a certificate type name ("ssh-ed25519" for
// "ssh-ed25519-cert-v01@openssh.com"), or nothing when it is none of the four.
std::optional<std::string_view> certificateBaseTypeName(std::string_view typeName);

// The blob after its type name; nothing when the bytes run out (the caller restores the
// reader index); throws SSHError for contents it refuses.
std::optional<SSHCertifiedPublicKey> readCertifiedKeyBody(ByteBuffer& buffer, std::string_view typeName);
// The whole blob, type name first.
std::size_t writeCertifiedKey(ByteBuffer& buffer, const SSHCertifiedPublicKey& certificate);
// The blob without its signature: what the authority signs.
std::size_t writeCertifiedKeySignedData(ByteBuffer& buffer, const SSHCertifiedPublicKey& certificate);

} // namespace vornhale::ssh
