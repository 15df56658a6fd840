#include "VornhaleSSH/RSAKey.hpp"

#include <gtest/gtest.h>

#include "SSHTestKeys.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHPrivateKey.hpp"

using namespace vornhale::ssh;
using namespace vornhale::ssh::testing;
using vornhale::Bytes;
using Kind = SSHError::ErrorType;

namespace {

std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const SSHError& error) {
        EXPECT_EQ(error.type(), Kind::invalidDomainParametersForKey);
        return error.diagnostics().value_or("<none>");
    }
    return "<accepted>";
}

// A modulus of `bytes` bytes whose first byte is `first`; odd, like a real one.
Bytes modulus(std::size_t bytes, std::uint8_t first) {
    Bytes n(bytes, 0x5B);
    n[0] = first;
    n.back() = 0x01 | 0x5B;
    return n;
}

TEST(RSAPublicKey, ModuliBelow1024BitsAndEmptyNumbersAreRefused) {
    const Bytes e = {0x01, 0x00, 0x01};
    Bytes padded = modulus(128, 0x80);
    padded.insert(padded.begin(), 0x00);
    struct Case {
        std::string name;
        Bytes exponent;
        Bytes modulus;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"1024 bits", e, modulus(128, 0x80), "<accepted>"},
        {"1023 bits", e, modulus(128, 0x7F), "RSA key shorter than 1024 bits"},
        {"129 bytes with a zero first", e, padded, "<accepted>"},
        {"empty exponent", {}, modulus(128, 0x80), "RSA key shorter than 1024 bits"},
        {"zero exponent", {0, 0}, modulus(128, 0x80), "RSA key shorter than 1024 bits"},
        {"zero modulus", e, Bytes(128, 0), "RSA key shorter than 1024 bits"},
        {"16384 bits", e, modulus(2048, 0x80), "<accepted>"},
        {"past OpenSSL's 16384 bits", e, modulus(2049, 0x01), "malformed RSA public key"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf([&] { RSAPublicKey::make(c.exponent, c.modulus); }), c.result) << c.name;
    const auto key = RSAPublicKey::make(Bytes{0, 0, 1, 0, 1}, padded);
    EXPECT_EQ(key.exponent, e);
    EXPECT_EQ(key.modulus.size(), 128u);
    EXPECT_EQ(key.userAuthAlgorithm, SSHRSASignatureAlgorithm::sha512);
}

TEST(RSAPublicKey, WireNamesAreExact) {
    EXPECT_EQ(wireName(SSHRSASignatureAlgorithm::sha512), "rsa-sha2-512");
    EXPECT_EQ(wireName(SSHRSASignatureAlgorithm::sha256), "rsa-sha2-256");
    EXPECT_EQ(rsaSignatureAlgorithm(ByteBuffer(std::string_view("rsa-sha2-256"))), SSHRSASignatureAlgorithm::sha256);
    EXPECT_EQ(rsaSignatureAlgorithm(ByteBuffer(std::string_view("rsa-sha2-512"))), SSHRSASignatureAlgorithm::sha512);
    for (std::string_view other : {"ssh-rsa", "RSA-SHA2-256", "rsa-sha2-256 ", "rsa-sha2-25", ""})
        EXPECT_FALSE(rsaSignatureAlgorithm(ByteBuffer(other))) << other;
    EXPECT_FALSE(rsaSignatureAlgorithm(ByteBuffer(std::string_view("rsa-sha2-256\0", 13))));
}

// ssh-keygen's RSA keys as PKCS#1 DER, made once.
class RSAKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("vornhale-rsa");
        der1024_ = new Bytes(rsaPKCS1DER(keygen(*dir_, {"rsa", 1024, "rsa1024"})));
        const auto path = keygen(*dir_, {"rsa", 2048, "rsa2048"});
        public2048_ = new std::string(slurp(path.string() + ".pub"));
        der2048_ = new Bytes(rsaPKCS1DER(path));
    }
    static void TearDownTestSuite() {
        delete der1024_;
        delete der2048_;
        delete public2048_;
        delete dir_;
    }
    static inline TempDir* dir_ = nullptr;
    static inline Bytes* der1024_ = nullptr;
    static inline Bytes* der2048_ = nullptr;
    static inline std::string* public2048_ = nullptr;
};

TEST_F(RSAKeys, TheDERReadsIntoTheKeySshKeygenShows) {
    const auto key = SSHPrivateKey::rsa(*der2048_, SSHRSASignatureAlgorithm::sha512);
    EXPECT_EQ(key.publicKey(), SSHPublicKey::fromOpenSSH(*public2048_));
    EXPECT_EQ(key.publicKey().openSSHText(), withoutComment(*public2048_));
}

TEST_F(RSAKeys, OneDERGivesBothVariants) {
    const auto sha512 = SSHPrivateKey::rsa(*der2048_, SSHRSASignatureAlgorithm::sha512);
    const auto sha256 = SSHPrivateKey::rsa(*der2048_, SSHRSASignatureAlgorithm::sha256);
    EXPECT_EQ(sha512.publicKey(), sha256.publicKey());
    EXPECT_EQ(sha512.publicKey().hashValue(), sha256.publicKey().hashValue());
    EXPECT_EQ(sha256.hostKeyAlgorithms(), (std::vector<std::string>{"rsa-sha2-512"}));
    EXPECT_EQ(sha256.publicKey().hostKeyAlgorithms(), (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256"}));

    const Bytes hash(32, 0x33);
    const ByteBuffer payload(std::string_view("user authentication data"));
    const auto algorithmOf = [](const SSHSignature& s) { return std::get<RSASignature>(s.backingSignature).algorithm; };
    EXPECT_EQ(algorithmOf(sha512.sign(payload)), SSHRSASignatureAlgorithm::sha512);
    EXPECT_EQ(algorithmOf(sha256.sign(payload)), SSHRSASignatureAlgorithm::sha256);
    EXPECT_EQ(algorithmOf(sha256.sign(hash)), SSHRSASignatureAlgorithm::sha512);
    EXPECT_EQ(payload.readerIndex(), 0u);

    // A key read from the wire verifies both variants, by the signature's own algorithm.
    ByteBuffer blob;
    writeSSHHostKey(blob, sha256.publicKey());
    const auto wire = readSSHHostKey(blob);
    ASSERT_TRUE(wire);
    EXPECT_EQ(std::get<RSAPublicKey>(wire->backingKey).userAuthAlgorithm, SSHRSASignatureAlgorithm::sha512);
    EXPECT_TRUE(wire->isValidSignature(sha512.sign(payload), payload));
    EXPECT_TRUE(wire->isValidSignature(sha256.sign(payload), payload));
    EXPECT_TRUE(wire->isValidSignature(sha256.sign(hash), hash));
    // The same bytes under the other algorithm's name do not verify.
    auto renamed = sha256.sign(payload);
    std::get<RSASignature>(renamed.backingSignature).algorithm = SSHRSASignatureAlgorithm::sha512;
    EXPECT_FALSE(wire->isValidSignature(renamed, payload));
    EXPECT_NE(renamed, sha256.sign(payload));
}

TEST_F(RSAKeys, SignaturesShorterThanTheModulusAreFilledAndLongerOnesFail) {
    const auto key = SSHPrivateKey::rsa(*der1024_, SSHRSASignatureAlgorithm::sha256);
    const auto& rsa = std::get<RSAPrivateKey>(key.backingKey);
    // One in 256 signatures starts with a zero byte; a signer may drop it.
    std::optional<std::pair<Bytes, RSASignature>> found;
    for (std::uint32_t i = 0; i < 20000 && !found; ++i) {
        const Bytes message = {static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i)};
        auto signature = rsa.signature(message, SSHRSASignatureAlgorithm::sha256);
        if (signature.bytes[0] == 0) found.emplace(message, signature);
    }
    ASSERT_TRUE(found);
    auto [message, signature] = *found;
    ASSERT_EQ(signature.bytes.size(), 128u);
    EXPECT_TRUE(rsa.publicKey.isValidSignature(signature, message));
    RSASignature shorter = signature;
    shorter.bytes.erase(shorter.bytes.begin());
    EXPECT_TRUE(rsa.publicKey.isValidSignature(shorter, message));
    RSASignature longer = signature;
    longer.bytes.insert(longer.bytes.begin(), 0);
    EXPECT_FALSE(rsa.publicKey.isValidSignature(longer, message));
}

TEST_F(RSAKeys, PrivateKeyDERIsReadAsASequenceOfThreeIntegersFirst) {
    const Bytes& der = *der1024_;
    // The real key's SEQUENCE header: 0x30 0x82 <two length bytes>.
    ASSERT_EQ(der[0], 0x30);
    ASSERT_EQ(der[1], 0x82);
    const Bytes content(der.begin() + 4, der.end());
    const auto withHeader = [&](Bytes header) {
        header.insert(header.end(), content.begin(), content.end());
        return header;
    };
    const auto size = content.size();
    Bytes versionOne = der;
    versionOne[6] = 0x01;  // the version INTEGER's one content byte
    Bytes cut = der;
    cut.resize(4 + 3 + 3 + 129 + 3 + 2);  // into the third INTEGER
    struct Case {
        std::string name;
        Bytes der;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"as written", der, "<accepted>"},
        // Our reading passes any version; PKCS#1 version 1 promises further primes, and
        // OpenSSL's import refuses a key without them.
        {"version 1", versionOne, "malformed RSA private key"},
        {"four length bytes", withHeader({0x30, 0x84, 0, 0, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)}),
         "<accepted-or-refused>"},
        {"not a SEQUENCE", withHeader({0x31, 0x82, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)}),
         "malformed RSA private key"},
        {"length byte 0x80", withHeader({0x30, 0x80}), "malformed RSA private key"},
        {"length byte 0x85", withHeader({0x30, 0x85, 0, 0, 0, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)}),
         "malformed RSA private key"},
        {"third INTEGER cut short", cut, "malformed RSA private key"},
        {"empty", {}, "malformed RSA private key"},
        {"only the numbers", {0x30, 0x05, 0x02, 0x01, 0x00, 0x02, 0x00}, "malformed RSA private key"},
    };
    for (const auto& c : cases) {
        const std::string result = failureOf([&] { SSHPrivateKey::rsa(c.der, SSHRSASignatureAlgorithm::sha512); });
        if (c.result == "<accepted-or-refused>") {
            // Our own reading takes the non-minimal length; OpenSSL's strict DER may refuse it.
            EXPECT_TRUE(result == "<accepted>" || result == "malformed RSA private key") << c.name << ": " << result;
        } else {
            EXPECT_EQ(result, c.result) << c.name;
        }
    }
}

TEST_F(RSAKeys, AKeyWhosePartsDisagreeIsRefused) {
    // A damaged file: one byte of the modulus changed, the primes and exponents kept. The
    // key would sign with its primes what its modulus cannot verify, so no server would
    // ever take it; it is refused on import instead.
    for (std::size_t at : {20u, 75u, 130u}) {
        Bytes damaged = *der2048_;
        damaged[at] ^= 0x01;
        EXPECT_EQ(failureOf([&] { SSHPrivateKey::rsa(damaged, SSHRSASignatureAlgorithm::sha512); }),
                  "malformed RSA private key")
            << at;
    }
    // Past the public numbers, in the private exponent and the primes: either refused, or a
    // key whose signatures its public key verifies (OpenSSL checks its CRT result and falls
    // back to the private exponent).
    for (std::size_t at : {400u, 600u, 900u, 1100u}) {
        Bytes damaged = *der2048_;
        damaged[at] ^= 0x10;
        try {
            const auto key = SSHPrivateKey::rsa(damaged, SSHRSASignatureAlgorithm::sha512);
            const ByteBuffer payload(std::string_view("payload"));
            EXPECT_TRUE(key.publicKey().isValidSignature(key.sign(payload), payload)) << at;
        } catch (const SSHError& error) {
            EXPECT_EQ(error.diagnostics(), "malformed RSA private key") << at;
        }
    }
}

TEST(RSAPrivateKey, ThreeIntegersThatAreNoKeyAreRefused) {
    // SEQUENCE { 0, n, e } with a sound public key but nothing else: our reading passes,
    // OpenSSL's import refuses.
    Bytes n = modulus(128, 0xC1);
    Bytes der = {0x02, 0x01, 0x00, 0x02, 0x81, 0x81, 0x00};
    der.insert(der.end(), n.begin(), n.end());
    der.insert(der.end(), {0x02, 0x03, 0x01, 0x00, 0x01});
    der.insert(der.begin(), {0x30, 0x81, static_cast<std::uint8_t>(der.size())});
    EXPECT_EQ(failureOf([&] { SSHPrivateKey::rsa(der, SSHRSASignatureAlgorithm::sha512); }), "malformed RSA private key");
    // A short modulus is refused with the public key's own text, before OpenSSL sees it.
    Bytes small = {0x30, 0x0B, 0x02, 0x01, 0x00, 0x02, 0x02, 0x00, 0xC5, 0x02, 0x02, 0x01, 0x00};
    EXPECT_EQ(failureOf([&] { SSHPrivateKey::rsa(small, SSHRSASignatureAlgorithm::sha512); }), "RSA key shorter than 1024 bits");
}

} // namespace
