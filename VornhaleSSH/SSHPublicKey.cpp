/*
 * Verifies signatures and converts public keys to and from the SSH blob and the one-line OpenSSH
 * text. Reading takes the type name, lets readBody pick the key kind by it and builds the key
 * through that kind's make; writing visits the variant in the same field order. The text line and
 * the fingerprint are both derived from the blob, so a change to the blob writer changes all
 * three. Certificates carry their own type name and branch off to their own reader and writer.
 */
#include "VornhaleSSH/SSHPublicKey.hpp"

#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"
#include "platform/Base64.hpp"
#include "platform/Sha256.hpp"

namespace vornhale::ssh {

Ed25519PublicKey Ed25519PublicKey::make(std::span<const std::uint8_t> raw) {
    Ed25519PublicKey key;
    // Must come before the copy: it throws unless `raw` is 32 bytes, which keeps the copy within
    // the fixed array.
    key.key = EvpKey::ed25519Public(raw);
    std::copy(raw.begin(), raw.end(), key.raw.begin());
    return key;
}

template <ECDSACurve C> ECDSAPublicKey<C> ECDSAPublicKey<C>::make(std::span<const std::uint8_t> point) {
    ECDSAPublicKey key;
    // Runs first because it refuses an empty or malformed point; only then is skipping the first
    // byte valid. That byte is the uncompressed-form tag, so a 65-byte P-256 point leaves 64 bytes
    // in `raw`.
    key.key = EvpKey::ecPublic(C, point);
    key.raw.assign(point.begin() + 1, point.end());
    return key;
}

template <ECDSACurve C> Bytes ECDSAPublicKey<C>::x963Representation() const {
    // Puts back the tag that make dropped: 64 stored bytes become a 65-byte point for P-256.
    Bytes point{0x04};
    point.insert(point.end(), raw.begin(), raw.end());
    return point;
}

// The member templates are defined in this source file, so other files can link against them only
// for the curves instantiated here.
template struct ECDSAPublicKey<ECDSACurve::p256>;
template struct ECDSAPublicKey<ECDSACurve::p384>;
template struct ECDSAPublicKey<ECDSACurve::p521>;

namespace {

constexpr std::string_view ed25519Name = "ssh-ed25519";
constexpr std::string_view rsaName = "ssh-rsa";

// The name that opens the blob. RSA gives "ssh-rsa" whatever hash its signatures use, and a
// certificate gives its own type name, not that of the key inside.
struct KeyPrefix {
    std::string operator()(const Ed25519PublicKey&) const { return std::string(ed25519Name); }
    template <ECDSACurve C> std::string operator()(const ECDSAPublicKey<C>&) const {
        return std::string(curveInfo(C).keyPrefix);
    }
    std::string operator()(const RSAPublicKey&) const { return std::string(rsaName); }
    std::string operator()(const SSHCertifiedPublicKey& c) const { return std::string(c.certificateTypeName()); }
};

struct WriteBody {
    ByteBuffer& buffer;
    std::size_t operator()(const Ed25519PublicKey& k) const {
        return writeSSHString(buffer, std::span<const std::uint8_t>(k.raw));
    }
    template <ECDSACurve C> std::size_t operator()(const ECDSAPublicKey<C>& k) const {
        // The curve is named again inside the body, and readBody insists that it agrees with the
        // type name. A separate statement makes sure it is written before the point.
        std::size_t n = writeSSHString(buffer, curveInfo(C).curveName);
        return n + writeSSHString(buffer, std::span<const std::uint8_t>(k.x963Representation()));
    }
    std::size_t operator()(const RSAPublicKey& k) const {
        // Elements of a braced list are evaluated left to right, so the exponent is written before
        // the modulus; plain function arguments would promise no such order.
        return inOrder({writeSSHMPInt(buffer, k.exponent), writeSSHMPInt(buffer, k.modulus)});
    }
    std::size_t operator()(const SSHCertifiedPublicKey&) const {
        // writeSSHHostKey branches off for certificates before visiting, so only a direct
        // writeSSHHostKeyBody call gets here.
        VORNHALE_PRECONDITION(false, "a certified key has no body without its type name");
        return 0;
    }
};

// A signature of another kind fails the get_if and yields false. The curve is part of the kind, so
// a P-384 signature never reaches a P-256 key.
struct Verify {
    const SSHSignature& signature;
    std::span<const std::uint8_t> message;
    bool operator()(const Ed25519PublicKey& k) const {
        const auto* s = std::get_if<SSHSignature::Ed25519>(&signature.backingSignature);
        return s && k.key.verify(Digest::none, message, s->bytes());
    }
    template <ECDSACurve C> bool operator()(const ECDSAPublicKey<C>& k) const {
        const auto* s = std::get_if<SSHSignature::ECDSA<C>>(&signature.backingSignature);
        if (!s) return false;
        try {
            // Verification wants DER, so the raw r‖s is converted back first. An exception from
            // either step counts as a signature that does not verify.
            return k.key.verify(digestFor(C), message, ecdsaSignatureToDER(s->rawRepresentation));
        } catch (const std::exception&) {
            return false;
        }
    }
    bool operator()(const RSAPublicKey& k) const {
        const auto* s = std::get_if<RSASignature>(&signature.backingSignature);
        return s && k.isValidSignature(*s, message);
    }
    // Tests the signature against the key inside the certificate; the certificate's own fields are
    // not examined here.
    bool operator()(const SSHCertifiedPublicKey& c) const { return c.key().isValidSignature(signature, message); }
};

// Each kind starts from its own seed, so equal bytes under different kinds tend to hash apart.
// Ed25519 and ECDSA hash the same `raw` that operator== compares, which keeps equal keys at equal
// hashes; the EvpKey is left out.
struct Hash {
    std::size_t operator()(const Ed25519PublicKey& k) const { return hashCombine(1, hashBytes(k.raw)); }
    template <ECDSACurve C> std::size_t operator()(const ECDSAPublicKey<C>& k) const {
        return hashCombine(2 + static_cast<std::size_t>(C), hashBytes(k.raw));
    }
    std::size_t operator()(const RSAPublicKey& k) const {
        return hashCombine(hashCombine(6, hashBytes(k.exponent)), hashBytes(k.modulus));
    }
    std::size_t operator()(const SSHCertifiedPublicKey& c) const { return hashCombine(5, c.hashValue()); }
};

// Steps after the type name, for a name held as bytes of any content.
std::optional<SSHPublicKey> readBody(ByteBuffer& buffer, std::string_view name) {
    // Throughout these branches nothing means that a string was cut short, while content that is
    // present but wrong throws.
    if (name == ed25519Name) {
        auto raw = readSSHString(buffer);
        if (!raw) return std::nullopt;
        return SSHPublicKey(Ed25519PublicKey::make(raw->readableCopy()));
    }
    // No argument lets the compiler deduce C, hence the explicit operator() calls below.
    const auto ecdsa = [&]<ECDSACurve C>() -> std::optional<SSHPublicKey> {
        auto curve = readSSHString(buffer);
        if (!curve) return std::nullopt;
        // A blob typed for P-256 that names the P-384 curve is refused here, before its point is
        // read.
        if (!readableBytesEqual(*curve, curveInfo(C).curveName))
            throw SSHError::invalidDomainParametersForKey(utf8Replacing(*curve));
        auto point = readSSHString(buffer);
        if (!point) return std::nullopt;
        return SSHPublicKey(ECDSAPublicKey<C>::make(point->readableCopy()));
    };
    if (name == curveInfo(ECDSACurve::p256).keyPrefix) return ecdsa.template operator()<ECDSACurve::p256>();
    if (name == curveInfo(ECDSACurve::p384).keyPrefix) return ecdsa.template operator()<ECDSACurve::p384>();
    if (name == curveInfo(ECDSACurve::p521).keyPrefix) return ecdsa.template operator()<ECDSACurve::p521>();
    if (name == rsaName) {
        auto e = readSSHString(buffer);
        // The modulus is read only after an exponent, so testing `n` alone also proves that `e` is
        // set.
        auto n = e ? readSSHString(buffer) : std::nullopt;
        if (!n) return std::nullopt;
        return SSHPublicKey(RSAPublicKey::make(e->readableCopy(), n->readableCopy()));
    }
    if (certificateBaseTypeName(name)) {
        auto certificate = readCertifiedKeyBody(buffer, name);
        if (!certificate) return std::nullopt;
        return SSHPublicKey(std::move(*certificate));
    }
    throw SSHError::unknownPublicKey(utf8Replacing(asBytes(name)));
}

// Restores the reader index on nothing and on an error.
template <typename F> std::optional<SSHPublicKey> restoring(ByteBuffer& buffer, F&& read) {
    // Saved before anything is read, so that a caller can try again from the same place once more
    // bytes have arrived.
    const auto start = buffer.readerIndex();
    try {
        auto key = read();
        if (!key) buffer.moveReaderIndex(start);
        return key;
    } catch (...) {
        buffer.moveReaderIndex(start);
        throw;
    }
}

} // namespace

std::string SSHPublicKey::keyPrefix() const { return std::visit(KeyPrefix{}, backingKey); }

std::vector<std::string> SSHPublicKey::hostKeyAlgorithms() const {
    // SHA-512 comes first; it is also the one name SSHPrivateKey lists for an RSA key.
    if (isRSA()) return {std::string(wireName(SSHRSASignatureAlgorithm::sha512)), std::string(wireName(SSHRSASignatureAlgorithm::sha256))};
    return {keyPrefix()};
}

// `digest` is treated as a message and hashed again where the kind calls for it, mirroring
// SSHPrivateKey::sign.
bool SSHPublicKey::isValidSignature(const SSHSignature& signature, std::span<const std::uint8_t> digest) const {
    return std::visit(Verify{signature, digest}, backingKey);
}

bool SSHPublicKey::isValidSignature(const SSHSignature& signature, const ByteBuffer& payload) const {
    return payload.withReadableBytes([&](std::span<const std::uint8_t> bytes) { return isValidSignature(signature, bytes); });
}

std::size_t SSHPublicKey::hashValue() const { return std::visit(Hash{}, backingKey); }

std::string SSHPublicKey::openSSHText() const {
    ByteBuffer blob;
    writeSSHHostKey(blob, *this);
    return keyPrefix() + " " + base64::encode(blob.readableCopy());
}

std::string SSHPublicKey::fingerprint() const {
    ByteBuffer blob;
    writeSSHHostKey(blob, *this);
    // The hash covers the binary blob, not its Base64 text.
    const Bytes bytes = blob.readableCopy();
    const auto digest = Sha256::digest(bytes.data(), bytes.size());
    // A 32-byte digest encodes to 44 characters, the last of them '='; removing it leaves 43.
    std::string text = base64::encode(Bytes(digest.begin(), digest.end()));
    while (!text.empty() && text.back() == '=') text.pop_back();
    return "SHA256:" + text;
}

SSHPublicKey SSHPublicKey::fromOpenSSH(std::string_view text) {
    // Split at U+0020 alone, empty pieces dropped, at most two splits: the comment keeps its spaces.
    std::vector<std::string_view> sections;
    std::size_t start = 0;
    std::size_t at = 0;
    // `start` marks the current piece. For "a  b c d" the piece "a" is taken, the empty one
    // between the two spaces is skipped, "b" is taken and the loop stops, leaving "c d" as the
    // comment.
    while (at < text.size()) {
        if (text[at] != ' ') {
            ++at;
            continue;
        }
        const bool appended = at > start;
        if (appended) sections.push_back(text.substr(start, at - start));
        start = ++at;
        if (appended && sections.size() == 2) break;
    }
    // Takes the comment, or the Base64 itself when the line ends without one.
    if (start < text.size()) sections.push_back(text.substr(start));
    if (sections.size() < 2) throw SSHError::invalidOpenSSHPublicKey("invalid number of sections");
    auto blob = base64::decode(sections[1]);
    if (!blob) throw SSHError::invalidOpenSSHPublicKey("could not base64-decode string");
    ByteBuffer buffer(*blob);
    auto key = readSSHHostKey(buffer);
    if (!key) throw SSHError::invalidOpenSSHPublicKey("incomplete key data");
    // The type stands both in the text and inside the blob; "ssh-rsa" in front of an Ed25519 blob
    // is refused.
    if (key->keyPrefix() != sections[0])
        throw SSHError::invalidOpenSSHPublicKey("inconsistent key type within openssh key format");
    return std::move(*key);
}

std::size_t writeSSHHostKey(ByteBuffer& buffer, const SSHPublicKey& key) {
    if (const auto* certificate = std::get_if<SSHCertifiedPublicKey>(&key.backingKey))
        return writeCertifiedKey(buffer, *certificate);
    // The string returned by keyPrefix lives until the end of this statement, which is as long as
    // the view of it is needed.
    std::size_t n = writeSSHString(buffer, std::string_view(key.keyPrefix()));
    return n + writeSSHHostKeyBody(buffer, key);
}

std::size_t writeSSHHostKeyBody(ByteBuffer& buffer, const SSHPublicKey& key) {
    return std::visit(WriteBody{buffer}, key.backingKey);
}

std::optional<SSHPublicKey> readSSHHostKey(ByteBuffer& buffer) {
    // The name is read inside the wrapper, so a short body rewinds past the name too.
    return restoring(buffer, [&]() -> std::optional<SSHPublicKey> {
        auto name = readSSHString(buffer);
        if (!name) return std::nullopt;
        return readBody(buffer, name->readableString());
    });
}

std::optional<SSHPublicKey> readSSHHostKeyBody(ByteBuffer& buffer, std::string_view keyType) {
    // The caller has already consumed the name, so a rewind goes back only to the start of the
    // body.
    return restoring(buffer, [&] { return readBody(buffer, keyType); });
}

} // namespace vornhale::ssh
