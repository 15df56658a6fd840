/*
 * Runs the client and server sides of the elliptic curve key exchange against each other in memory
 * and checks that they agree on session identifier and keys. The client makes its public key, the
 * server answers with a signed reply, and the client verifies that reply while both work over the
 * same opening bytes of the exchange hash. Further tests change one input, such as a version line
 * or a peer key, and expect a refusal. The last one scripts the server by hand and works out the
 * hash and keys independently, so an error shared by both sides would still show.
 */
#include "VornhaleSSH/EllipticCurveKeyExchange.hpp"
#include "VornhaleSSH/EvpKey.hpp"
#include "VornhaleSSH/SSHCertifiedPublicKey.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

using namespace vornhale::ssh;
using vornhale::Bytes;
using Kind = SSHError::ErrorType;

namespace {

const ECDHCurve* const curves[] = {&ECDHCurve::curve25519, &ECDHCurve::p256, &ECDHCurve::p384, &ECDHCurve::p521};
// In order: the sizes of the IV, the encryption key and the MAC key, as the mirror test below
// checks them.
const ExpectedKeySizes aesSizes{12, 32, 16};

// Builds the start of the exchange hash: both version lines and both key exchange init payloads,
// each with its length in front. The client line can be replaced to make the two sides disagree.
// The space after \x14 also ends the escape; a "c" directly after it would be read as another hex
// digit.
ByteBuffer exchangeStart(std::string_view clientLine = "SSH-2.0-Brackenline_1.0") {
    ByteBuffer b;
    writeSSHString(b, clientLine);
    writeSSHString(b, std::string_view("SSH-2.0-OpenSSH_9.2"));
    writeSSHString(b, std::string_view("\x14 client kexinit"));
    writeSSHString(b, std::string_view("\x14 server kexinit"));
    return b;
}

struct Run {
    KeyExchangeResult client;
    KeyExchangeResult server;
};

// Carries out one whole exchange. The previous value is the session identifier of an earlier
// exchange, or empty for the first one. Each side gets its own buffer, and comparing the buffers
// at the end shows that both hashed from the same bytes.
Run run(const ECDHCurve& curve, const SSHPrivateKey& hostKey, std::optional<ByteBuffer> previous = std::nullopt) {
    EllipticCurveKeyExchange client(curve, SSHRole::client, previous);
    EllipticCurveKeyExchange server(curve, SSHRole::server, previous);
    auto clientBytes = exchangeStart();
    auto serverBytes = exchangeStart();
    auto [serverResult, reply] =
        server.answerClient({client.makeClientPublicKey()}, hostKey, serverBytes, aesSizes);
    // The same client object that made the public key has to take the reply, because it holds the
    // private half needed for the shared secret.
    auto clientResult = client.acceptServerReply(reply, clientBytes, aesSizes);
    EXPECT_EQ(clientBytes, serverBytes);
    return {clientResult, serverResult};
}

TEST(EllipticCurveKeyExchange, ClientAndServerDeriveMirrorKeysOnEveryCurve) {
    auto hostKey = SSHPrivateKey::generateEd25519();
    for (auto* curve : curves) {
        auto [client, server] = run(*curve, hostKey);
        auto digestSize = vornhale::Digest::sizeOf(curve->hash);
        EXPECT_EQ(client.sessionID, server.sessionID);
        // In a first exchange the session identifier is the exchange hash itself, so its length
        // follows the digest of the curve.
        EXPECT_EQ(client.sessionID.readableBytes(), digestSize);
        // Outbound on one side is inbound on the other. The two directions also need different
        // keys, which the last check of the loop covers.
        EXPECT_EQ(client.keys.outboundEncryptionKey, server.keys.inboundEncryptionKey);
        EXPECT_EQ(client.keys.inboundEncryptionKey, server.keys.outboundEncryptionKey);
        EXPECT_EQ(client.keys.initialOutboundIV, server.keys.initialInboundIV);
        EXPECT_EQ(client.keys.initialInboundIV, server.keys.initialOutboundIV);
        EXPECT_EQ(client.keys.outboundMACKey, server.keys.inboundMACKey);
        EXPECT_EQ(client.keys.inboundMACKey, server.keys.outboundMACKey);
        EXPECT_EQ(client.keys.initialOutboundIV.size(), 12u);
        EXPECT_EQ(client.keys.outboundEncryptionKey.size(), 32u);
        EXPECT_EQ(client.keys.outboundMACKey.size(), 16u);
        EXPECT_NE(client.keys.outboundEncryptionKey, client.keys.inboundEncryptionKey);
    }
}

TEST(EllipticCurveKeyExchange, EveryHostKeyKindSignsTheExchange) {
    // The other tests sign with Ed25519, so only the ECDSA kinds are listed here. The client has
    // verified the signature by the time run returns, as a bad one would have thrown.
    const SSHPrivateKey keys[] = {SSHPrivateKey::generateECDSA(ECDSACurve::p256),
                                  SSHPrivateKey::generateECDSA(ECDSACurve::p384),
                                  SSHPrivateKey::generateECDSA(ECDSACurve::p521)};
    for (const auto& key : keys) {
        auto [client, server] = run(ECDHCurve::curve25519, key);
        EXPECT_EQ(client.sessionID, server.sessionID);
    }
}

TEST(EllipticCurveKeyExchange, AReKeyKeepsTheSessionIdentifierWithNewKeys) {
    auto hostKey = SSHPrivateKey::generateEd25519();
    auto first = run(ECDHCurve::p256, hostKey);
    // Passing the first identifier makes this a re-key. The identifier must stay the same for the
    // life of the connection, while the keys change because fresh ephemeral keys give a new secret
    // and a new hash.
    auto again = run(ECDHCurve::p256, hostKey, first.client.sessionID);
    EXPECT_EQ(again.client.sessionID, first.client.sessionID);
    EXPECT_EQ(again.server.sessionID, first.client.sessionID);
    EXPECT_EQ(again.client.keys.outboundEncryptionKey, again.server.keys.inboundEncryptionKey);
    EXPECT_NE(again.client.keys.outboundEncryptionKey, first.client.keys.outboundEncryptionKey);
    EXPECT_NE(again.client.keys.initialOutboundIV, first.client.keys.initialOutboundIV);
    EXPECT_NE(again.client.keys.inboundMACKey, first.client.keys.inboundMACKey);
}

TEST(EllipticCurveKeyExchange, BothCurve25519NamesNameOneExchange) {
    EXPECT_EQ(ECDHCurve::curve25519.algorithmNames,
              (std::vector<std::string>{"curve25519-sha256", "curve25519-sha256@libssh.org"}));
    EXPECT_EQ(ECDHCurve::p384.algorithmNames, (std::vector<std::string>{"ecdh-sha2-nistp384"}));
}

TEST(EllipticCurveKeyExchange, ExchangeBytesThatDifferFailTheSignature) {
    auto hostKey = SSHPrivateKey::generateEd25519();
    EllipticCurveKeyExchange client(ECDHCurve::curve25519, SSHRole::client, std::nullopt);
    EllipticCurveKeyExchange server(ECDHCurve::curve25519, SSHRole::server, std::nullopt);
    // The client believes it sent version 1.1 while the server signs a hash over 1.0. The hashes
    // differ, so the signature does not verify, and this is how tampering with the opening lines
    // is noticed.
    auto clientBytes = exchangeStart("SSH-2.0-Brackenline_1.1");
    auto serverBytes = exchangeStart();
    auto [result, reply] = server.answerClient({client.makeClientPublicKey()}, hostKey, serverBytes, aesSizes);
    try {
        client.acceptServerReply(reply, clientBytes, aesSizes);
        ADD_FAILURE() << "accepted";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.type(), Kind::invalidExchangeHashSignature);
        EXPECT_FALSE(e.diagnostics().has_value());
    }
}

TEST(EllipticCurveKeyExchange, BadPeerKeysAreRefusedWithTheExchangeBytesUntouched) {
    auto hostKey = SSHPrivateKey::generateEd25519();
    struct Case {
        const ECDHCurve* curve;
        Bytes key;
        // Marks the row whose key has the right length and is refused for the secret it leads to.
        // The other rows fail on the form of the key and must not be reported as a weak secret.
        bool weak;
    };
    // 65 bytes starting with 0x04 is the right shape for an uncompressed P-256 point, 1 + 32 + 32,
    // so the refusal has to come from checking the coordinates. The 97 bytes in the last row are 1
    // + 48 + 48, the size of a P-384 point, and fail on length.
    Bytes badPoint(65, 0x01);
    badPoint[0] = 0x04;
    const Case cases[] = {
        {&ECDHCurve::curve25519, Bytes(32, 0), true},
        {&ECDHCurve::curve25519, Bytes(31, 9), false},
        {&ECDHCurve::curve25519, Bytes(33, 9), false},
        {&ECDHCurve::p256, badPoint, false},
        {&ECDHCurve::p256, Bytes(97, 4), false},
    };
    for (const auto& c : cases) {
        EllipticCurveKeyExchange server(*c.curve, SSHRole::server, std::nullopt);
        auto bytes = exchangeStart();
        auto before = bytes;
        try {
            server.answerClient({ByteBuffer(std::span<const std::uint8_t>(c.key))}, hostKey, bytes, aesSizes);
            ADD_FAILURE() << "accepted a key of " << c.key.size() << " bytes";
        } catch (const SSHError& e) {
            if (c.weak) {
                EXPECT_EQ(std::string(e.what()), "SSHError.weakSharedSecret: Curve25519");
            } else {
                EXPECT_NE(e.type(), Kind::weakSharedSecret);
            }
        } catch (const vornhale::Error& e) {
            // A malformed key may be refused with the library's general error, but the weak secret
            // has to arrive as an SSHError with its own type.
            EXPECT_FALSE(c.weak) << e.what();
        }
        EXPECT_EQ(bytes, before);
        // Buffer equality looks at readable bytes only, so the writer index is compared as well.
        EXPECT_EQ(bytes.writerIndex(), before.writerIndex());
    }
}

TEST(EllipticCurveKeyExchange, TheSecretIsHashedAsAnMPInt) {
    // Cases around the sign bit and leading zeros. 80 01 gains a zero byte so as not to read as
    // negative, 00 00 7F shrinks to 7F, and 00 90 01 keeps exactly one zero. With its length, 80
    // 01 is hashed as 00 00 00 03 00 80 01.
    const Bytes secrets[] = {{0x01, 0x02}, {0x80, 0x01}, {0x00, 0x00, 0x7F}, {0x00, 0x90, 0x01}, {0xFF}};
    for (const auto& secret : secrets) {
        vornhale::Digest ours(vornhale::Digest::Algorithm::sha256);
        EllipticCurveKeyExchange::feedMPInt(ours, secret);
        ByteBuffer reference;
        writeSSHMPInt(reference, secret);
        // feedMPInt writes straight into the digest, so its bytes can only be compared through the
        // hash of the reference encoding.
        EXPECT_EQ(ours.finish(), vornhale::Digest::digest(vornhale::Digest::Algorithm::sha256, reference.readableCopy()));
    }
}

} // namespace

namespace {

// Computes the shared secret directly with OpenSSL, so that the scripted server does not depend on
// the exchange class under test.
Bytes deriveP256(const vornhale::ssh::EvpKey& ours, const ByteBuffer& theirPoint) {
    auto theirs = vornhale::ssh::EvpKey::ecPublic(ECDSACurve::p256, theirPoint.readableCopy());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(ours.get(), nullptr),
                                                                       EVP_PKEY_CTX_free);
    std::size_t size = 0;
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), theirs.get()) != 1 ||
        EVP_PKEY_derive(context.get(), nullptr, &size) != 1)
        throw std::runtime_error("P-256 derive");
    // The first derive call, with a null output, only reports the size needed. The second fills
    // the buffer and may report fewer bytes, hence the resize after it.
    Bytes secret(size);
    if (EVP_PKEY_derive(context.get(), secret.data(), &size) != 1) throw std::runtime_error("P-256 derive");
    secret.resize(size);
    return secret;
}

// An Ed25519 host certificate whose reserved field carries bytes: readers ignore the field and
// our writer leaves it empty, so the blob read back re-encodes differently from what was sent.
ByteBuffer certificateWithReservedBytes(const SSHPrivateKey& subject, const SSHPrivateKey& authority) {
    const SSHCertifiedPublicKey certificate(ByteBuffer(std::string_view("nonce-02")), 3, SSHCertifiedPublicKey::CertificateType::host,
                                            subject.publicKey(), "host", {"example.test"}, 0,
                                            SSHCertifiedPublicKey::forever, {}, {}, authority.publicKey(),
                                            SSHSignature(SSHSignature::Ed25519{Bytes(64, 0)}));
    ByteBuffer canonical;
    writeCertifiedKeySignedData(canonical, certificate);
    ByteBuffer authorityBlob;
    writeSSHHostKey(authorityBlob, authority.publicKey());
    // The signed data ends with the empty reserved string and the authority's key string.
    auto bytes = canonical.readableCopy();
    // Cuts off the tail to make room for a different one: 4 bytes for the length of the empty
    // reserved string, 4 for the length of the authority's key, and the key itself.
    bytes.resize(bytes.size() - 4 - 4 - authorityBlob.readableBytes());
    ByteBuffer blob{std::span<const std::uint8_t>(bytes)};
    writeSSHString(blob, std::string_view("kept-for-later"));
    writeSSHString(blob, authorityBlob);
    ByteBuffer signature;
    // The authority signs everything written so far, the filled reserved field included. It must
    // sign before the signature is appended, since a signature does not cover itself.
    writeSSHSignature(signature, authority.sign(blob));
    writeSSHString(blob, signature);
    return blob;
}

// A server scripted here: it hashes K_S as the bytes it sends, as RFC 4253 says, and the reply
// goes through the message reader like one off the wire.
TEST(EllipticCurveKeyExchange, TheHostKeyIsHashedAsItArrivedNotAsWeWouldWriteIt) {
    const auto subject = SSHPrivateKey::generateEd25519();
    const auto authority = SSHPrivateKey::generateEd25519();
    const ByteBuffer sent = certificateWithReservedBytes(subject, authority);
    // Reading consumes the buffer, so the parse works on a copy and the sent bytes stay whole for
    // the hash and the wire.
    ByteBuffer readBack = sent;
    auto parsed = readSSHHostKey(readBack);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(SSHCertifiedPublicKey::from(*parsed).has_value());
    ByteBuffer rewritten;
    writeSSHHostKey(rewritten, *parsed);
    ASSERT_NE(rewritten, sent) << "the form must differ from ours for the test to mean anything";

    EllipticCurveKeyExchange client(ECDHCurve::p256, SSHRole::client, std::nullopt);
    const ByteBuffer clientPublic = client.makeClientPublicKey();
    const auto serverEphemeral = vornhale::ssh::EvpKey::ecGenerate(ECDSACurve::p256);
    const ByteBuffer serverPublic{std::span<const std::uint8_t>(serverEphemeral.ecPoint())};
    const Bytes secret = deriveP256(serverEphemeral, clientPublic);

    ByteBuffer hashed = exchangeStart();
    // The order is fixed by the protocol: host key, client public key, server public key, then the
    // secret as an mpint. Using the bytes as sent is the point here; the rewritten form would give
    // another hash.
    writeSSHString(hashed, sent);
    writeSSHString(hashed, clientPublic);
    writeSSHString(hashed, serverPublic);
    vornhale::Digest digest(vornhale::Digest::Algorithm::sha256);
    digest.update(hashed.readableCopy());
    EllipticCurveKeyExchange::feedMPInt(digest, secret);
    const Bytes exchangeHash = digest.finish();

    ByteBuffer wire;
    wire.writeInteger<std::uint8_t>(31);
    writeSSHString(wire, sent);
    writeSSHString(wire, serverPublic);
    ByteBuffer signature;
    // The subject's key signs the exchange, as the certificate vouches for that key. The
    // authority's key signed only the certificate.
    writeSSHSignature(signature, subject.sign(exchangeHash));
    writeSSHString(wire, signature);
    auto message = readSSHMessage(wire);
    ASSERT_TRUE(message.has_value());
    const auto& reply = std::get<SSHMessage::KeyExchangeECDHReplyMessage>(*message);

    auto clientBytes = exchangeStart();
    const auto result = client.acceptServerReply(reply, clientBytes, aesSizes);
    // The client arrives at the hash taken over the sent bytes, which it could not do from its own
    // re-encoding of the certificate.
    EXPECT_EQ(result.sessionID.readableCopy(), exchangeHash);
    EXPECT_EQ(reply.hostKey, *parsed);

    // Each value is the leading bytes of HASH(mpint K || H || letter || session_id).
    auto derived = [&](char letter, std::size_t size) {
        // The exchange hash goes in twice because it is also the session identifier in a first
        // exchange. The sizes asked for are at most 32, the length of a SHA-256 digest, so one
        // round is enough and resize only shortens.
        vornhale::Digest d(vornhale::Digest::Algorithm::sha256);
        EllipticCurveKeyExchange::feedMPInt(d, secret);
        d.update(exchangeHash);
        d.update(&letter, 1);
        d.update(exchangeHash);
        auto out = d.finish();
        out.resize(size);
        return out;
    };
    // Seen from the client, A, C and E belong to the client-to-server direction and so are
    // outbound, while B, D and F are inbound. A server would have the pairs swapped.
    EXPECT_EQ(result.keys.initialOutboundIV, derived('A', 12));
    EXPECT_EQ(result.keys.initialInboundIV, derived('B', 12));
    EXPECT_EQ(result.keys.outboundEncryptionKey, derived('C', 32));
    EXPECT_EQ(result.keys.inboundEncryptionKey, derived('D', 32));
    EXPECT_EQ(result.keys.outboundMACKey, derived('E', 16));
    EXPECT_EQ(result.keys.inboundMACKey, derived('F', 16));
}

} // namespace
