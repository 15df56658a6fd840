/*
 * Seals SSH packets with the two AES-GCM schemes and opens them again at a peer that holds the
 * same keys with the directions swapped. Each protection object keeps a nonce counter per
 * direction that moves on with each packet it seals or opens, so a pair stays in step only while
 * packets are opened in the order they were sealed. Tests that need counters at their start
 * therefore make a new pair. The rest covers what must be refused, with which error, and that a
 * refusal leaves keys, counters and buffers usable.
 */
#include "VornhaleSSH/AESGCM/AES128GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/AESGCM/AES256GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/CryptoError.hpp"
#include "VornhaleSSH/SSHError.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace vornhale::ssh;
using vornhale::Bytes;
using Kind = SSHError::ErrorType;

namespace {

// Counts up from the start value and wraps after 255, so different starts give different keys and
// IVs that are the same in each run.
Bytes filled(std::size_t size, std::uint8_t start) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

// Keys of one side; mirrored() gives the peer's.
SSHSessionKeys keysFor(const SSHTransportProtection::Scheme& scheme) {
    auto size = static_cast<std::size_t>(scheme.expectedKeySizes.encryptionKeySize);
    // Inbound comes before outbound in each pair: the IVs start at 0x10 and 0x20, the keys at 0x30
    // and 0x40. Only the encryption keys vary with the scheme, 16 or 32 bytes.
    return {filled(12, 0x10), filled(12, 0x20), filled(size, 0x30), filled(size, 0x40), filled(16, 0x50),
            filled(16, 0x60)};
}

// Each pair is filled in crosswise, so what one side seals with is what the other opens with.
// Applied twice it gives the first keys back.
SSHSessionKeys mirrored(const SSHSessionKeys& k) {
    return {k.initialOutboundIV, k.initialInboundIV, k.outboundEncryptionKey, k.inboundEncryptionKey,
            k.outboundMACKey, k.inboundMACKey};
}

// A packet as the packet layer lays it out for AES-GCM: length, padding length, payload and
// padding, the last three whole blocks.
ByteBuffer packetOf(std::string_view payload, std::uint8_t padding) {
    ByteBuffer b;
    // The length counts the padding length byte, the payload and the padding, but not its own four
    // bytes: "abc" with 12 bytes of padding gives 1 + 3 + 12 = 16. The caller must choose the
    // padding so that this is a multiple of 16; nothing here checks it.
    b.writeInteger<std::uint32_t>(static_cast<std::uint32_t>(1 + payload.size() + padding));
    b.writeInteger<std::uint8_t>(padding);
    b.writeString(payload);
    for (std::uint8_t i = 0; i < padding; ++i) b.writeInteger<std::uint8_t>(0xAA);
    return b;
}

// The tests pick from this by index: 0 is the 128-bit scheme, 1 the 256-bit one. The bundled list
// has them the other way round.
const SSHTransportProtection::Scheme* const schemes[] = {&AES128GCMOpenSSHTransportProtection::scheme,
                                                         &AES256GCMOpenSSHTransportProtection::scheme};

// Catches only SSHError. Another exception passes through to the test framework, which fails the
// test. A missing or wrong error is recorded without stopping, so a loop over cases goes on.
void expectKind(const std::function<void()>& body, Kind kind) {
    try {
        body();
        ADD_FAILURE() << "no error, expected " << kind.description();
    } catch (const SSHError& e) {
        EXPECT_EQ(e.type(), kind) << e.what();
    }
}

TEST(AESGCMTransportProtection, SchemesHaveTheirNamesSizesAndDefaultOrder) {
    EXPECT_EQ(AES128GCMOpenSSHTransportProtection::scheme.cipherName, "aes128-gcm@openssh.com");
    EXPECT_EQ(AES256GCMOpenSSHTransportProtection::scheme.cipherName, "aes256-gcm@openssh.com");
    EXPECT_EQ(AES128GCMOpenSSHTransportProtection::scheme.expectedKeySizes, (ExpectedKeySizes{12, 16, 16}));
    EXPECT_EQ(AES256GCMOpenSSHTransportProtection::scheme.expectedKeySizes, (ExpectedKeySizes{12, 32, 16}));
    for (auto* scheme : schemes) {
        // There is no separate MAC to name, because GCM authenticates by itself; the 16 bytes
        // below are its tag.
        EXPECT_FALSE(scheme->macName.has_value());
        EXPECT_EQ(scheme->cipherBlockSize, 16u);
        auto p = scheme->make(keysFor(*scheme));
        EXPECT_EQ(&p->scheme(), scheme);
        EXPECT_EQ(p->macByteCount(), 16u);
        EXPECT_FALSE(p->lengthIsEncrypted());
    }
    ASSERT_EQ(bundledTransportProtectionSchemes().size(), 2u);
    EXPECT_EQ(bundledTransportProtectionSchemes()[0], &AES256GCMOpenSSHTransportProtection::scheme);
    EXPECT_EQ(bundledTransportProtectionSchemes()[1], &AES128GCMOpenSSHTransportProtection::scheme);
    // Identity, not content, tells schemes apart.
    EXPECT_FALSE(AES128GCMOpenSSHTransportProtection::scheme == AES256GCMOpenSSHTransportProtection::scheme);
}

TEST(AESGCMTransportProtection, SealedPacketsOpenAtThePeerInOrderWithTheLengthInClear) {
    for (auto* scheme : schemes) {
        auto ours = scheme->make(keysFor(*scheme));
        auto theirs = scheme->make(mirrored(keysFor(*scheme)));
        for (std::string payload : {std::string("x"), std::string(27, 'y'), std::string(32768, 'z'), std::string()}) {
            // Fills the part after the length to whole blocks. For 27 bytes, 28 % 16 is 12, which
            // leaves 4, the least allowed. A smaller result gets a block more: 28 bytes would give
            // 3 and so 19.
            std::uint8_t padding = static_cast<std::uint8_t>(16 - (payload.size() + 1) % 16);
            if (padding < 4) padding += 16;
            auto packet = packetOf(payload, padding);
            // Copied first because sealing works in the buffer itself.
            auto clear = packet.readableCopy();
            // The second argument is 7 for all four packets, yet each opens: the nonce comes from
            // the counters the two sides keep.
            ours->encryptPacket(packet, 7);
            ASSERT_EQ(packet.readableBytes(), clear.size() + 16);
            auto sealed = packet.readableCopy();
            // The first four bytes, the length, stay readable; what follows them must have
            // changed.
            EXPECT_TRUE(std::equal(clear.begin(), clear.begin() + 4, sealed.begin()));
            EXPECT_FALSE(std::equal(clear.begin() + 4, clear.end(), sealed.begin() + 4));
            auto opened = theirs->decryptAndVerifyRemainder(packet, 7);
            EXPECT_EQ(opened.readableString(), payload);
            EXPECT_EQ(packet.readableBytes(), 0u);
        }
        // Our own inbound keys are not the outbound ones.
        auto packet = packetOf("hello", 10);
        ours->encryptPacket(packet, 0);
        auto self = scheme->make(keysFor(*scheme));
        EXPECT_THROW(self->decryptAndVerifyRemainder(packet, 0), CryptoError);
    }
}

TEST(AESGCMTransportProtection, SealingLeavesBytesBeforeThePacketAlone) {
    auto* scheme = schemes[1];
    auto ours = scheme->make(keysFor(*scheme));
    auto theirs = scheme->make(mirrored(keysFor(*scheme)));
    ByteBuffer out;
    out.writeString("earlier");
    auto packet = packetOf("abc", 12);
    // Sealing starts at the reader index, so moving it past "earlier" puts those seven bytes out
    // of its reach. Going back to 0 afterwards shows that they are intact, and reading them leaves
    // the buffer right at the packet.
    out.moveReaderIndex(out.writerIndex());
    out.writeBuffer(packet);
    ours->encryptPacket(out, 0);
    out.moveReaderIndex(0);
    EXPECT_EQ(*out.readString(7), "earlier");
    EXPECT_EQ(theirs->decryptAndVerifyRemainder(out, 0).readableString(), "abc");
}

TEST(AESGCMTransportProtection, AnyChangedByteFailsAuthenticationAndTheNextPacketStillOpens) {
    auto* scheme = schemes[0];
    auto ours = scheme->make(keysFor(*scheme));
    auto theirs = scheme->make(mirrored(keysFor(*scheme)));
    auto packet = packetOf("payload", 8);
    ours->encryptPacket(packet, 0);
    auto sealed = packet.readableCopy();
    // The sealed packet has 36 bytes: 4 of length, 16 encrypted and 16 of tag. The offsets are the
    // first and last length byte, the first encrypted byte, one in the middle, the last encrypted
    // byte at 19, and the first and last tag byte at 20 and 35. The length is in clear but still
    // authenticated.
    for (std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{10}, sealed.size() - 17,
                           sealed.size() - 16, sealed.size() - 1}) {
        Bytes changed = sealed;
        changed[at] ^= 0x01;
        ByteBuffer bad{std::span<const std::uint8_t>(changed)};
        try {
            theirs->decryptAndVerifyRemainder(bad, 0);
            ADD_FAILURE() << "byte " << at << " changed yet opened";
        } catch (const CryptoError& e) {
            EXPECT_NE(std::string(e.what()).find("authentication failure"), std::string::npos) << e.what();
        }
    }
    // The failures did not advance the inbound nonce.
    ByteBuffer good{std::span<const std::uint8_t>(sealed)};
    EXPECT_EQ(theirs->decryptAndVerifyRemainder(good, 0).readableString(), "payload");
    // A replayed packet does not open under the next nonce.
    ByteBuffer replay{std::span<const std::uint8_t>(sealed)};
    EXPECT_THROW(theirs->decryptAndVerifyRemainder(replay, 1), CryptoError);
}

TEST(AESGCMTransportProtection, OpeningRefusesBadLengthsAndPadding) {
    auto* scheme = schemes[0];
    // Lengths that are not whole blocks, or nothing at all.
    for (std::size_t total : {0u, 4u, 19u, 20u, 21u, 35u, 37u}) {
        auto theirs = scheme->make(mirrored(keysFor(*scheme)));
        ByteBuffer b{std::span<const std::uint8_t>(filled(total, 1))};
        expectKind([&] { theirs->decryptAndVerifyRemainder(b, 0); }, Kind::invalidEncryptedPacketLength);
    }
    // Padding lengths under 4 and past the packet's end, sealed properly.
    const std::pair<std::uint8_t, Kind> paddings[] = {
        {0, Kind::insufficientPadding}, {3, Kind::insufficientPadding}, {16, Kind::excessPadding},
        {255, Kind::excessPadding}};
    // These packets have to pass authentication, or the padding would never be looked at. The
    // length of 16 covers the padding length byte and 15 more, so a padding of 16 is one too many.
    for (auto [padding, kind] : paddings) {
        auto ours = scheme->make(keysFor(*scheme));
        auto theirs = scheme->make(mirrored(keysFor(*scheme)));
        ByteBuffer b;
        b.writeInteger<std::uint32_t>(16);
        b.writeInteger<std::uint8_t>(padding);
        b.writeBytes(filled(15, 0));
        ours->encryptPacket(b, 0);
        expectKind([&] { theirs->decryptAndVerifyRemainder(b, 0); }, kind);
    }
    // The largest padding that fits leaves an empty payload.
    auto ours = scheme->make(keysFor(*scheme));
    auto theirs = scheme->make(mirrored(keysFor(*scheme)));
    ByteBuffer b;
    b.writeInteger<std::uint32_t>(16);
    b.writeInteger<std::uint8_t>(15);
    b.writeBytes(filled(15, 0));
    ours->encryptPacket(b, 0);
    EXPECT_EQ(theirs->decryptAndVerifyRemainder(b, 0).readableBytes(), 0u);
}

TEST(AESGCMTransportProtection, KeysAndIVsOfTheWrongSizeAreRefusedChangingNothing) {
    for (auto* scheme : schemes) {
        auto good = keysFor(*scheme);
        auto p = scheme->make(good);
        auto peer = scheme->make(mirrored(good));
        struct Case {
            void (*spoil)(SSHSessionKeys&);
            Kind kind;
        };
        const Case cases[] = {
            {[](SSHSessionKeys& k) { k.outboundEncryptionKey.pop_back(); }, Kind::invalidKeySize},
            {[](SSHSessionKeys& k) { k.inboundEncryptionKey.push_back(0); }, Kind::invalidKeySize},
            {[](SSHSessionKeys& k) { k.initialOutboundIV.pop_back(); }, Kind::invalidNonceLength},
            {[](SSHSessionKeys& k) { k.initialInboundIV.push_back(0); }, Kind::invalidNonceLength},
        };
        for (const auto& c : cases) {
            // Each case starts from a fresh copy of the good keys, so exactly one value has the
            // wrong size.
            auto keys = good;
            c.spoil(keys);
            expectKind([&] { scheme->make(keys); }, c.kind);
            expectKind([&] { p->replaceKeys(keys); }, c.kind);
        }
        // The refused replacements left the first keys in force.
        auto packet = packetOf("still", 10);
        // The peer was made before the refusals and still expects the first nonce, so this also
        // proves that no counter moved.
        p->encryptPacket(packet, 0);
        EXPECT_EQ(peer->decryptAndVerifyRemainder(packet, 0).readableString(), "still");
    }
    // A 128-bit key is not a 256-bit scheme's key.
    expectKind([&] { schemes[1]->make(keysFor(*schemes[0])); }, Kind::invalidKeySize);
    // Nor is a 256-bit key a 128-bit scheme's.
    expectKind([&] { schemes[0]->make(keysFor(*schemes[1])); }, Kind::invalidKeySize);
}

TEST(AESGCMTransportProtection, ReplacedKeysStartFromTheirOwnIVs) {
    auto* scheme = schemes[1];
    auto first = keysFor(*scheme);
    auto second = first;
    second.outboundEncryptionKey = filled(32, 0x90);
    second.initialOutboundIV = filled(12, 0xA0);
    auto p = scheme->make(first);
    auto packet = packetOf("one", 12);
    // Moves the counter on before the keys are replaced. The peer made from the new keys starts at
    // the new IV, so "two" opens only if nothing of the old count is carried over.
    p->encryptPacket(packet, 0);
    p->replaceKeys(second);
    auto peer = scheme->make(mirrored(second));
    auto next = packetOf("two", 12);
    p->encryptPacket(next, 1);
    EXPECT_EQ(peer->decryptAndVerifyRemainder(next, 1).readableString(), "two");
}

TEST(SSHAESGCMNonce, CountsBigEndianInTheLastEightBytesAndStopsAtTheEnd) {
    // The last byte is full, so one step turns it to 0 and carries 1 into the byte before it. The
    // first four bytes are fixed and take no part in the counting.
    Bytes iv = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    SSHAESGCMNonce nonce(iv);
    nonce.increment();
    EXPECT_EQ(nonce.bytes(), (std::array<std::uint8_t, 12>{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 1, 0}));
    Bytes last = {9, 9, 9, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    SSHAESGCMNonce end(last);
    end.increment();
    EXPECT_EQ(end.bytes(), (std::array<std::uint8_t, 12>{9, 9, 9, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(end.isSpent());
    // The highest value is still usable; the step after it marks the nonce as spent instead of
    // wrapping to zero, which would repeat nonces under the same key.
    end.increment();
    EXPECT_TRUE(end.isSpent());
    expectKind([&] { end.bytes(); }, Kind::protocolViolation);
    for (std::size_t size : {0u, 11u, 13u, 16u})
        expectKind([&] { SSHAESGCMNonce n(filled(size, 0)); }, Kind::invalidNonceLength);
}

TEST(AESGCMTransportProtection, NeitherDirectionUsesANonceTwice) {
    auto* scheme = schemes[0];
    auto keys = keysFor(*scheme);
    // The outbound counter starts at its highest value, so exactly one packet can be sealed.
    keys.initialOutboundIV = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto ours = scheme->make(keys);
    auto theirs = scheme->make(mirrored(keys));
    auto packet = packetOf("last", 11);
    ours->encryptPacket(packet, 0);
    EXPECT_EQ(theirs->decryptAndVerifyRemainder(packet, 0).readableString(), "last");
    auto after = packetOf("after", 10);
    auto before = after.readableCopy();
    expectKind([&] { ours->encryptPacket(after, 1); }, Kind::protocolViolation);
    // A refused packet is left byte for byte as it was.
    EXPECT_EQ(after.readableCopy(), before);
    // The peer's inbound counter is spent too: it opens nothing more.
    ByteBuffer more{std::span<const std::uint8_t>(filled(36, 0))};
    expectKind([&] { theirs->decryptAndVerifyRemainder(more, 1); }, Kind::protocolViolation);
}

} // namespace
