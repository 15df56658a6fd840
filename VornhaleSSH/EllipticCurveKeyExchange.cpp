/*
 * Agrees on a shared secret with the peer and turns it into an exchange hash and session keys. The
 * constructor makes the ephemeral key; a client then sends its public half and later takes the
 * server's reply, while a server answers the client's message in one call. Both paths meet in
 * compute, which appends to the caller's exchangeBytes, so that buffer must already hold the
 * version strings and key exchange init payloads that RFC 4253 puts first in the hash.
 */
#include "VornhaleSSH/EllipticCurveKeyExchange.hpp"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "VornhaleSSH/CryptoError.hpp"
#include "VornhaleSSH/EvpKey.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

const ECDHCurve ECDHCurve::curve25519{
    Kind::x25519, {"curve25519-sha256", "curve25519-sha256@libssh.org"}, vornhale::Digest::Algorithm::sha256};
const ECDHCurve ECDHCurve::p256{Kind::p256, {"ecdh-sha2-nistp256"}, vornhale::Digest::Algorithm::sha256};
const ECDHCurve ECDHCurve::p384{Kind::p384, {"ecdh-sha2-nistp384"}, vornhale::Digest::Algorithm::sha384};
const ECDHCurve ECDHCurve::p521{Kind::p521, {"ecdh-sha2-nistp521"}, vornhale::Digest::Algorithm::sha512};

namespace {

using Key = std::shared_ptr<evp_pkey_st>;

Key owned(EVP_PKEY* key, const char* what) {
    if (key == nullptr) throw CryptoError(what);
    return Key(key, EVP_PKEY_free);
}

// Meant for the NIST kinds: x25519 would fall through to p521, so agree calls it in its else
// branch.
ECDSACurve ecdsaCurve(ECDHCurve::Kind kind) {
    return kind == ECDHCurve::Kind::p256 ? ECDSACurve::p256 : kind == ECDHCurve::Kind::p384 ? ECDSACurve::p384 : ECDSACurve::p521;
}

Key generate(ECDHCurve::Kind kind) {
    if (kind == ECDHCurve::Kind::x25519) return owned(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), "X25519 key generation");
    const char* group = kind == ECDHCurve::Kind::p256 ? "P-256" : kind == ECDHCurve::Kind::p384 ? "P-384" : "P-521";
    return owned(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group), "ECDH key generation");
}

Bytes encodedPublic(EVP_PKEY* key) {
    std::size_t length = 0;
    // A null buffer asks for the size and the second call fills it: 32 bytes for X25519, 65 for an
    // uncompressed P-256 point.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1)
        throw CryptoError("ECDH public key");
    Bytes out(length);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &length) != 1)
        throw CryptoError("ECDH public key");
    out.resize(length);
    return out;
}

void appendString(ByteBuffer& to, const ByteBuffer& content) { writeSSHString(to, content); }

} // namespace

// The curve is kept by reference and must outlive this object. ourKey_ is declared before
// ourPublic_, so the key exists when its public half is encoded; swapping the fields would break
// that.
EllipticCurveKeyExchange::EllipticCurveKeyExchange(const ECDHCurve& curve, SSHRole ourRole,
                                                   std::optional<ByteBuffer> previousSessionIdentifier)
    : curve_(curve), role_(ourRole), previousSessionIdentifier_(std::move(previousSessionIdentifier)),
      ourKey_(generate(curve.kind)), ourPublic_(encodedPublic(ourKey_.get())) {}

// Repeated calls return the same bytes. The reply must go to this same object, since the matching
// private key lives here.
ByteBuffer EllipticCurveKeyExchange::makeClientPublicKey() const {
    VORNHALE_PRECONDITION(role_ == SSHRole::client, "the client's public key made by a server");
    ByteBuffer out;
    out.reserveCapacity(256);
    out.writeBytes(ourPublic_);
    return out;
}

Bytes EllipticCurveKeyExchange::agree(const ByteBuffer& peerKey) const {
    Bytes raw = peerKey.readableCopy();
    Key theirs;
    if (curve_.kind == ECDHCurve::Kind::x25519) {
        if (raw.size() != 32) throw SSHError::invalidSSHMessage("Curve25519 public key of " + std::to_string(raw.size()) + " bytes");
        theirs = owned(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()), "X25519 public key");
    } else {
        auto key = EvpKey::ecPublic(ecdsaCurve(curve_.kind), raw);
        // The deleter frees nothing; its captured EvpKey keeps the key alive for as long as theirs
        // needs it.
        theirs = Key(key.get(), [key](evp_pkey_st*) {});
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(ourKey_.get(), nullptr),
                                                                         EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_derive_init(context.get()) != 1) throw CryptoError("ECDH");
    std::size_t length = 0;
    bool ok = EVP_PKEY_derive_set_peer(context.get(), theirs.get()) == 1 &&
              EVP_PKEY_derive(context.get(), nullptr, &length) == 1;
    Bytes secret(length);
    ok = ok && EVP_PKEY_derive(context.get(), secret.data(), &length) == 1;
    if (curve_.kind == ECDHCurve::Kind::x25519) {
        // OpenSSL refuses an all-zero X25519 result itself; both are the same weak secret.
        secret.resize(ok ? length : 0);
        if (!ok || std::all_of(secret.begin(), secret.end(), [](std::uint8_t b) { return b == 0; })) {
            // No CryptoError is made on this path to drain OpenSSL's queue, so it is emptied here;
            // otherwise a later one would carry this failure's text.
            clearCryptoErrors();
            throw SSHError::weakSharedSecret("Curve25519");
        }
        return secret;
    }
    if (!ok) throw CryptoError("ECDH");
    secret.resize(length);
    return secret;
}

// Hashes a signed, length-prefixed integer: leading zeros go, and one zero byte returns when the
// top bit is set, or the value would read as negative. Bytes 00 80 01 become length 3 and 00 80
// 01; 00 7f becomes length 1 and 7f. An empty or all-zero secret hashes as length 0 alone.
void EllipticCurveKeyExchange::feedMPInt(vornhale::Digest& hasher, std::span<const std::uint8_t> secret) {
    std::size_t first = 0;
    while (first < secret.size() && secret[first] == 0) ++first;
    auto kept = secret.subspan(first);
    bool pad = !kept.empty() && kept[0] >= 0x80;
    auto length = static_cast<std::uint32_t>(kept.size() + (pad ? 1 : 0));
    const std::uint8_t prefix[5] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0};
    hasher.update(prefix, pad ? 5 : 4);
    hasher.update(kept);
}

EllipticCurveKeyExchange::Computed EllipticCurveKeyExchange::compute(const ByteBuffer& peerKey,
                                                                     const ByteBuffer& hostKeyBlob,
                                                                     ByteBuffer& exchangeBytes,
                                                                     const ExpectedKeySizes& sizes) {
    // Done first: a refused peer key throws before anything is appended to exchangeBytes.
    Bytes secret = agree(peerKey);
    ByteBuffer ours{std::span<const std::uint8_t>(ourPublic_)};
    appendString(exchangeBytes, hostKeyBlob);
    // The client's key comes first whichever side we are, so both ends hash the same bytes.
    appendString(exchangeBytes, role_ == SSHRole::client ? ours : peerKey);
    appendString(exchangeBytes, role_ == SSHRole::client ? peerKey : ours);

    vornhale::Digest hasher(curve_.hash);
    exchangeBytes.withReadableBytes([&](std::span<const std::uint8_t> bytes) { hasher.update(bytes); });
    // The secret goes straight into the hasher and not into the caller's buffer.
    feedMPInt(hasher, secret);
    Bytes exchangeHash = hasher.finish();

    ByteBuffer sessionID;
    // The first exchange's hash names the connection for good; a later exchange must be given that
    // identifier, or its keys would not match the peer's.
    if (previousSessionIdentifier_) {
        sessionID = *previousSessionIdentifier_;
    } else {
        sessionID.reserveCapacity(exchangeHash.size());
        sessionID.writeBytes(exchangeHash);
    }

    // The hash state after K and H is shared by the derivations below, which copy it instead of
    // hashing both again.
    vornhale::Digest base(curve_.hash);
    feedMPInt(base, secret);
    base.update(exchangeHash);
    Bytes session = sessionID.readableCopy();
    // With SHA-256, 24 bytes are cut from one digest, while 64 take one extension round. The
    // letter and session identifier enter the first digest directly, not the extension rounds.
    auto derive = [&](char letter, std::ptrdiff_t size) {
        vornhale::Digest d = base;
        d.update(&letter, 1);
        d.update(session);
        Bytes out = d.finish();
        // Extending past one digest (RFC 4253 7.2): K || H || K1 || ... hashed again.
        while (out.size() < static_cast<std::size_t>(size)) {
            vornhale::Digest more = base;
            more.update(out);
            Bytes next = more.finish();
            out.insert(out.end(), next.begin(), next.end());
        }
        out.resize(static_cast<std::size_t>(size));
        return out;
    };
    // Letters belong to directions: A, C and E run from client to server, B, D and F back, so one
    // side's outbound keys are the other's inbound keys.
    bool client = role_ == SSHRole::client;
    SSHSessionKeys keys;
    keys.initialInboundIV = derive(client ? 'B' : 'A', sizes.ivSize);
    keys.initialOutboundIV = derive(client ? 'A' : 'B', sizes.ivSize);
    keys.inboundEncryptionKey = derive(client ? 'D' : 'C', sizes.encryptionKeySize);
    keys.outboundEncryptionKey = derive(client ? 'C' : 'D', sizes.encryptionKeySize);
    keys.inboundMACKey = derive(client ? 'F' : 'E', sizes.macKeySize);
    keys.outboundMACKey = derive(client ? 'E' : 'F', sizes.macKeySize);
    std::fill(secret.begin(), secret.end(), 0);
    return {std::move(sessionID), std::move(exchangeHash), std::move(keys)};
}

std::pair<KeyExchangeResult, SSHMessage::KeyExchangeECDHReplyMessage> EllipticCurveKeyExchange::answerClient(
    const SSHMessage::KeyExchangeECDHInitMessage& message, const SSHPrivateKey& hostKey, ByteBuffer& exchangeBytes,
    const ExpectedKeySizes& sizes) {
    VORNHALE_PRECONDITION(role_ == SSHRole::server, "a client answered a client");
    SSHPublicKey publicKey = hostKey.publicKey();
    ByteBuffer blob;
    writeSSHHostKey(blob, publicKey);
    // H covers the host key blob, so the blob is encoded before this and the signature is made
    // after.
    auto computed = compute(message.publicKey, blob, exchangeBytes, sizes);
    SSHSignature signature = hostKey.sign(computed.exchangeHash);
    ByteBuffer ours;
    ours.reserveCapacity(256);
    ours.writeBytes(ourPublic_);
    SSHMessage::KeyExchangeECDHReplyMessage reply{publicKey, ours, signature, {}};
    return {KeyExchangeResult{computed.sessionID, computed.keys}, std::move(reply)};
}

KeyExchangeResult EllipticCurveKeyExchange::acceptServerReply(const SSHMessage::KeyExchangeECDHReplyMessage& message,
                                                              ByteBuffer& exchangeBytes, const ExpectedKeySizes& sizes) {
    VORNHALE_PRECONDITION(role_ == SSHRole::client, "a server took a server's reply");
    // The host key as the server sent it: the hash covers its bytes, not our re-encoding.
    ByteBuffer blob = message.receivedHostKey;
    if (blob.readableBytes() == 0) writeSSHHostKey(blob, message.hostKey);
    auto computed = compute(message.publicKey, blob, exchangeBytes, sizes);
    // The hash must exist before the signature over it can be checked, but a failure throws before
    // the keys leave. Success shows the server holds the private half of message.hostKey, not that
    // this is the host expected.
    if (!message.hostKey.isValidSignature(message.signature, computed.exchangeHash))
        throw SSHError(SSHError::ErrorType::invalidExchangeHashSignature);
    return {computed.sessionID, computed.keys};
}

} // namespace vornhale::ssh
