/*
 * Checks how SSH signatures are read from the wire, written back, compared and described. Most
 * tests build an encoding by hand, a type name and then a blob, and pass it to readSSHSignature.
 * The outcome is a signature, nothing when bytes are lacking, or an SSHError when the name is
 * unknown or a number is too wide. ECDSA gets the most attention, because its numbers vary in
 * length on the wire but have a fixed width in memory.
 */
#include "VornhaleSSH/SSHSignature.hpp"

#include <gtest/gtest.h>

#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"

using namespace vornhale::ssh;
using vornhale::Bytes;
using Kind = SSHError::ErrorType;

namespace {

// A signature encoding with the given type name and blob.
ByteBuffer encoded(std::string_view type, const Bytes& blob) {
    ByteBuffer buffer;
    writeSSHString(buffer, type);
    writeSSHString(buffer, std::span<const std::uint8_t>(blob));
    return buffer;
}

// An ECDSA blob: r and s as strings of the given bytes.
Bytes ecdsaBlob(const Bytes& r, const Bytes& s) {
    ByteBuffer buffer;
    writeSSHString(buffer, std::span<const std::uint8_t>(r));
    writeSSHString(buffer, std::span<const std::uint8_t>(s));
    return buffer.readableCopy();
}

// Gives n bytes with a chosen first one, so filled(3, 0xFF) is FF 11 11. The check on n keeps b[0]
// from being touched when there are no bytes.
Bytes filled(std::size_t n, std::uint8_t first, std::uint8_t rest = 0x11) {
    Bytes b(n, rest);
    if (n) b[0] = first;
    return b;
}

TEST(SSHSignature, ECDSANumbersFitTheirFieldOrAreRefused) {
    struct Case {
        std::string name;
        Bytes r;
        std::optional<Bytes> rawR;  // nothing: refused
    };
    Bytes zeros33 = filled(33, 0x00, 0x22);
    Bytes r32(zeros33.begin() + 1, zeros33.end());
    // Two zeros and 32 bytes of 0x22. Taking off one zero still leaves 33 bytes, one too many for
    // P-256, although the number itself would fit.
    Bytes two = filled(34, 0x00, 0x22);
    two[1] = 0x00;
    Bytes short31 = filled(31, 0x05);
    Bytes leftFilled = short31;
    leftFilled.insert(leftFilled.begin(), 0x00);
    // One leading zero is taken off a number of 33 bytes, shorter numbers are filled with zeros on
    // the left, and an empty string is zero. The case with the high bit set shows that r is read
    // as unsigned, though an mpint with that bit and no zero in front would be negative.
    const std::vector<Case> cases = {
        {"33 bytes with a zero first", zeros33, r32},
        {"33 bytes without", filled(33, 0x01), std::nullopt},
        {"34 bytes with two zeros first", two, std::nullopt},
        {"31 bytes", short31, leftFilled},
        {"empty", {}, Bytes(32, 0)},
        {"high bit set", filled(32, 0xFF), filled(32, 0xFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBuffer buffer = encoded("ecdsa-sha2-nistp256", ecdsaBlob(c.r, filled(32, 0x01)));
        if (!c.rawR) {
            // Catches by hand and not with EXPECT_THROW, because the error type and its text are
            // checked as well.
            try {
                readSSHSignature(buffer);
                ADD_FAILURE() << "accepted";
            } catch (const SSHError& error) {
                EXPECT_EQ(error.type(), Kind::invalidSSHMessage);
                EXPECT_EQ(error.diagnostics(), "ECDSA signature mpint exceeds curve point size");
            }
            continue;
        }
        auto signature = readSSHSignature(buffer);
        ASSERT_TRUE(signature);
        // The raw form is r and s side by side, 32 bytes each, so s must start at offset 32 even
        // when r came in shorter.
        const auto& raw = std::get<SSHSignature::ECDSA<ECDSACurve::p256>>(signature->backingSignature).rawRepresentation;
        EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 32), *c.rawR);
        EXPECT_EQ(Bytes(raw.begin() + 32, raw.end()), filled(32, 0x01));
    }
}

TEST(SSHSignature, EachCurveHasItsWidth) {
    const std::vector<std::pair<std::string_view, std::size_t>> curves = {
        {"ecdsa-sha2-nistp256", 32}, {"ecdsa-sha2-nistp384", 48}, {"ecdsa-sha2-nistp521", 66}};
    // The width is the curve size in whole bytes: 521 bits need 66. A number one byte wider passes
    // only if that byte is zero, so the 0x01 below is refused. Reading checks the width and not
    // the range: 66 bytes starting with 0x80 are more than 521 bits, yet they are accepted.
    for (const auto& [name, width] : curves) {
        ByteBuffer fits = encoded(name, ecdsaBlob(filled(width + 1, 0x00, 0x80), filled(width, 0x7F)));
        auto signature = readSSHSignature(fits);
        ASSERT_TRUE(signature) << name;
        ByteBuffer written;
        writeSSHSignature(written, *signature);
        ByteBuffer again = written;
        EXPECT_EQ(readSSHSignature(again), signature);
        ByteBuffer wide = encoded(name, ecdsaBlob(filled(width + 1, 0x01), filled(width, 0x7F)));
        EXPECT_THROW(readSSHSignature(wide), SSHError) << name;
    }
}

TEST(SSHSignature, ECDSAWritesMinimalNumbers) {
    Bytes raw = filled(32, 0x80);
    Bytes s(32, 0);
    raw.insert(raw.end(), s.begin(), s.end());
    ByteBuffer buffer;
    const auto signature = SSHSignature::ecdsa(ECDSACurve::p256, raw);
    const std::size_t written = writeSSHSignature(buffer, signature);
    EXPECT_EQ(written, buffer.readableBytes());
    EXPECT_EQ(readSSHStringAsString(buffer), "ecdsa-sha2-nistp256");
    auto blob = readSSHString(buffer);
    ASSERT_TRUE(blob);
    auto r = readSSHString(*blob);
    auto sOut = readSSHString(*blob);
    ASSERT_TRUE(r && sOut);
    EXPECT_EQ(r->readableBytes(), 33u);  // 0x00 in front of a high bit
    EXPECT_EQ(sOut->readableBytes(), 0u);  // zero is the empty string

    // Leading zeros must not be written. The number starts with 00 and goes on with 0x40, whose
    // high bit is clear, so 31 bytes are enough.
    Bytes lowFirst = filled(32, 0x00, 0x40);
    lowFirst.insert(lowFirst.end(), s.begin(), s.end());
    ByteBuffer small;
    writeSSHSignature(small, SSHSignature::ecdsa(ECDSACurve::p256, lowFirst));
    readSSHString(small);
    auto smallBlob = readSSHString(small);
    EXPECT_LT(readSSHString(*smallBlob)->readableBytes(), 32u);

    Bytes plain = filled(32, 0x01);
    Bytes plainS = filled(32, 0x7F);
    plain.insert(plain.end(), plainS.begin(), plainS.end());
    ByteBuffer counted;
    // The count covers everything written: 4 + 19 for the name, 4 for the length of the blob, and
    // 4 + 32 for each of the two numbers, 99 in all. Neither number has its high bit set, so no
    // zero is added.
    EXPECT_EQ(writeECDSAP256Signature(counted, {plain}), 99u);
    EXPECT_EQ(counted.readableBytes(), 99u);
}

TEST(SSHSignature, UnknownNamesAreRefusedWithTheName) {
    // Names must match exactly: other letter case, one character more or one less is refused.
    // ssh-rsa is a key type but not an accepted signature name. The blob has the 64 bytes of an
    // Ed25519 signature, so only the name can be at fault.
    for (std::string_view name : {"ssh-rsa", "SSH-ED25519", "ssh-ed255199", "ssh-ed2551", "ssh-dss"}) {
        ByteBuffer buffer = encoded(name, Bytes(64, 1));
        try {
            readSSHSignature(buffer);
            ADD_FAILURE() << name;
        } catch (const SSHError& error) {
            EXPECT_EQ(error.type(), Kind::unknownSignature);
            EXPECT_EQ(error.diagnostics(), std::string(name));
        }
    }
    ByteBuffer withNul = encoded(std::string_view("ssh-ed25519\0", 12), Bytes(64, 1));
    EXPECT_THROW(readSSHSignature(withNul), SSHError);
}

TEST(SSHSignature, IncompleteSignaturesGiveNothing) {
    // The bytes stop in the name, in the blob or right after the blob's length. In the P-384 case
    // the blob is complete but holds only one number; that too gives nothing and not an error.
    const std::vector<ByteBuffer> cases = {
        ByteBuffer(),
        ByteBuffer(Bytes{0, 0, 0, 11, 's', 's', 'h'}),
        [] {
            ByteBuffer b;
            writeSSHString(b, std::string_view("ssh-ed25519"));
            b.writeBytes(Bytes{0, 0, 0, 64, 1, 2});
            return b;
        }(),
        [] {
            ByteBuffer b;
            writeSSHString(b, std::string_view("ecdsa-sha2-nistp384"));
            writeSSHStringWith(b, [](ByteBuffer& inner) { return writeSSHString(inner, std::string_view("r")); });
            return b;
        }(),
        [] {
            ByteBuffer b;
            writeSSHString(b, std::string_view("rsa-sha2-256"));
            b.writeBytes(Bytes{0, 0, 1, 0});
            return b;
        }(),
    };
    for (auto c : cases) EXPECT_FALSE(readSSHSignature(c));
}

TEST(SSHSignature, Ed25519BlobsOfAnyLengthReadAndWriteBack) {
    // Reading does not check for the 64 bytes a real Ed25519 signature has, so the wrong lengths
    // must survive unchanged. With n = 64 the encoding takes 4 + 11 + 4 + 64 = 83 bytes.
    for (std::size_t n : {0u, 63u, 64u, 65u}) {
        ByteBuffer buffer = encoded("ssh-ed25519", Bytes(n, 0x5A));
        const Bytes original = buffer.readableCopy();
        auto signature = readSSHSignature(buffer);
        ASSERT_TRUE(signature) << n;
        ByteBuffer written;
        EXPECT_EQ(writeSSHSignature(written, *signature), original.size());
        EXPECT_EQ(written.readableCopy(), original);
        // A slice and a copy of the same bytes are one signature.
        EXPECT_EQ(*signature, SSHSignature(SSHSignature::Ed25519{Bytes(n, 0x5A)}));
        EXPECT_EQ(signature->hashValue(), SSHSignature(SSHSignature::Ed25519{Bytes(n, 0x5A)}).hashValue());
    }
}

TEST(SSHSignature, RSASignaturesWriteTheirAlgorithmAndCompareByIt) {
    // Both hold the same 256 bytes, so only the algorithm can make them unequal.
    const SSHSignature sha512(RSASignature{SSHRSASignatureAlgorithm::sha512, Bytes(256, 3)});
    const SSHSignature sha256(RSASignature{SSHRSASignatureAlgorithm::sha256, Bytes(256, 3)});
    EXPECT_NE(sha512, sha256);
    for (const auto& signature : {sha512, sha256}) {
        ByteBuffer buffer;
        writeSSHSignature(buffer, signature);
        EXPECT_EQ(readSSHSignature(buffer), signature);
    }
    ByteBuffer buffer;
    writeSSHSignature(buffer, sha256);
    EXPECT_EQ(readSSHStringAsString(buffer), "rsa-sha2-256");
    EXPECT_NE(SSHSignature(SSHSignature::Ed25519{Bytes(64, 1)}), SSHSignature::ecdsa(ECDSACurve::p256, Bytes(64, 1)));
}

TEST(SSHSignature, TheDescriptionShowsNoBytes) {
    EXPECT_EQ(SSHSignature(RSASignature{SSHRSASignatureAlgorithm::sha512, Bytes(256, 0x41)}).description(),
              "rsa-sha2-512 <256 bytes>");
    // The raw P-521 pair is twice 66 bytes, hence 132.
    EXPECT_EQ(SSHSignature::ecdsa(ECDSACurve::p521, Bytes(132, 0x41)).description(), "ecdsa-sha2-nistp521 <132 bytes>");
}

} // namespace
