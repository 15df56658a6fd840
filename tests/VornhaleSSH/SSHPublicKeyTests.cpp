/*
 * Checks SSH public keys, private keys and signatures against the ssh-keygen tool and against each
 * other. The fixture has ssh-keygen write a key file per kind; its tests turn the .pub line into a
 * key, the key into a wire blob and the blob back into a key. Damaged lines, cut blobs, wrong
 * names and bad points must give the right error or leave the reader where it was. Signatures go
 * both ways: ssh-keygen's are verified here, and those made here are handed to ssh-keygen. The
 * private key tests make their own keys and share no state with the fixture.
 */
#include "VornhaleSSH/SSHPublicKey.hpp"

#include <gtest/gtest.h>

#include "SSHTestKeys.hpp"
#include "VornhaleSSH/CryptoError.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHPrivateKey.hpp"

using namespace vornhale::ssh;
using namespace vornhale::ssh::testing;
using vornhale::Bytes;
using Kind = SSHError::ErrorType;

namespace {

// ssh-keygen's keys of every kind, made once for the suite.
class SSHKeygenKeys : public ::testing::Test {
protected:
    // Runs before the first test of the suite, since making RSA keys is too slow to repeat for
    // each test. The files are shared, so a test that changed one would change it for the tests
    // after it.
    static void SetUpTestSuite() {
        dir_ = new TempDir("vornhale-sshkeys");
        for (const auto& kind : keyKinds()) paths_[kind.name] = keygen(*dir_, kind);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // An unknown name makes at() throw, so a mistyped kind fails its test instead of giving an
    // empty path.
    static fs::path path(const std::string& name) { return paths_.at(name); }
    static std::string publicLine(const std::string& name) { return slurp(path(name).string() + ".pub"); }

    static inline TempDir* dir_ = nullptr;
    static inline std::map<std::string, fs::path> paths_;
};

// Gives the wire form of a key: the type name as a length-prefixed string, then the fields of that
// kind, with no length around the whole.
Bytes blobOf(const SSHPublicKey& key) {
    ByteBuffer buffer;
    writeSSHHostKey(buffer, key);
    return buffer.readableCopy();
}

TEST_F(SSHKeygenKeys, EveryKeyReadsAndWritesBackAsSshKeygenWroteIt) {
    // The size is that of the whole blob, where each string carries a four-byte length. Ed25519
    // takes 4 + 11 for the name and 4 + 32 for the key, 51 in all. P-256 takes 4 + 19 for the
    // type, 4 + 8 for the curve name and 4 + 65 for the point, 104 in all.
    const std::map<std::string, std::pair<std::string, std::size_t>> expected = {
        {"ed25519", {"ssh-ed25519", 51}},          {"ecdsa256", {"ecdsa-sha2-nistp256", 104}},
        {"ecdsa384", {"ecdsa-sha2-nistp384", 136}}, {"ecdsa521", {"ecdsa-sha2-nistp521", 172}},
        {"rsa2048", {"ssh-rsa", 279}},              {"rsa3072", {"ssh-rsa", 407}},
        {"rsa4096", {"ssh-rsa", 535}},
    };
    for (const auto& kind : keyKinds()) {
        SCOPED_TRACE(kind.name);
        const std::string line = publicLine(kind.name);
        const SSHPublicKey key = SSHPublicKey::fromOpenSSH(line);
        EXPECT_EQ(key.keyPrefix(), expected.at(kind.name).first);
        EXPECT_EQ(blobOf(key).size(), expected.at(kind.name).second);
        EXPECT_EQ(key.openSSHText(), withoutComment(line));
        // The written text must parse to an equal key, and equal keys must hash alike or lookups
        // in a hashed container would miss them.
        const SSHPublicKey again = SSHPublicKey::fromOpenSSH(key.openSSHText());
        EXPECT_EQ(again, key);
        EXPECT_EQ(again.hashValue(), key.hashValue());
        // The fingerprint ssh-keygen shows for the same file.
        const std::string listing = tool("ssh-keygen -l -E sha256 -f " + shellQuote(path(kind.name).string() + ".pub"));
        // The spaces on both sides make the match cover the whole field, so a fingerprint that is
        // only a part of the printed one fails.
        EXPECT_NE(listing.find(" " + key.fingerprint() + " "), std::string::npos) << listing;
    }
}

// Compares each ordered pair, a key with itself included, so equality is checked both ways round.
// The RSA keys share the type name ssh-rsa and differ only in their numbers, so comparing kinds
// would not be enough.
TEST_F(SSHKeygenKeys, KeysOfDifferentFilesDiffer) {
    std::vector<SSHPublicKey> keys;
    for (const auto& kind : keyKinds()) keys.push_back(SSHPublicKey::fromOpenSSH(publicLine(kind.name)));
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (std::size_t j = 0; j < keys.size(); ++j) EXPECT_EQ(keys[i] == keys[j], i == j) << i << " " << j;
}

// An RSA key is named ssh-rsa in its blob yet offers the two SHA-2 signature names, the 512 one
// first; comparing vectors pins that order too. The other kinds offer just their own type name.
TEST_F(SSHKeygenKeys, HostKeyAlgorithmsFollowTheKind) {
    EXPECT_EQ(SSHPublicKey::fromOpenSSH(publicLine("rsa2048")).hostKeyAlgorithms(),
              (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256"}));
    EXPECT_EQ(SSHPublicKey::fromOpenSSH(publicLine("ecdsa384")).hostKeyAlgorithms(),
              (std::vector<std::string>{"ecdsa-sha2-nistp384"}));
    EXPECT_EQ(SSHPublicKey::fromOpenSSH(publicLine("ed25519")).hostKeyAlgorithms(), (std::vector<std::string>{"ssh-ed25519"}));
}

TEST_F(SSHKeygenKeys, ATruncatedBlobGivesNothingWithTheReaderIndexRestored) {
    for (const auto& kind : keyKinds()) {
        SCOPED_TRACE(kind.name);
        const Bytes blob = blobOf(SSHPublicKey::fromOpenSSH(publicLine(kind.name)));
        // Tries each length from 0 to one byte short of the whole, so the cut falls at some point
        // in each length field and each value.
        for (std::size_t cut = 0; cut < blob.size(); ++cut) {
            ByteBuffer buffer;
            // Two bytes already read put the start of the blob at index 2. A failed read that went
            // back to 0, and not to where it began, would then show up.
            buffer.writeString("xy");
            buffer.writeBytes(std::span<const std::uint8_t>(blob.data(), cut));
            buffer.moveReaderIndex(2);
            ASSERT_FALSE(readSSHHostKey(buffer)) << cut;
            ASSERT_EQ(buffer.readerIndex(), 2u) << cut;
            // The rest arriving lets the same read succeed.
            if (cut == blob.size() / 2) {
                // The failed read left the index at 2, so adding the missing bytes completes the
                // blob in place. For Ed25519 the cut is at 25 of 51 bytes and 26 follow.
                buffer.writeBytes(std::span<const std::uint8_t>(blob.data() + cut, blob.size() - cut));
                buffer.writeString("after");
                ASSERT_TRUE(readSSHHostKey(buffer));
                EXPECT_EQ(buffer.readableString(), "after");
            }
        }
    }
}

TEST_F(SSHKeygenKeys, TheOpenSSHTextFollowsItsSectionRules) {
    const std::string text = withoutComment(publicLine("ed25519"));
    const std::string base64 = text.substr(text.find(' ') + 1);
    const std::string ecdsaText = withoutComment(publicLine("ecdsa256"));
    const std::string ecdsaBase64 = ecdsaText.substr(ecdsaText.find(' ') + 1);
    struct Case {
        std::string line;
        std::optional<std::string> failure;  // nothing: parses
    };
    // Sections are split at spaces, several in a row counting as one; a tab does not split. A
    // newline does no harm in the comment but spoils the base64 when it directly follows it.
    // Dropping one of the 68 characters that encode 51 bytes leaves 67, no multiple of four. The
    // type name in front must match the one in the blob, letter case included.
    const std::vector<Case> cases = {
        {text, std::nullopt},
        {text + " a comment with spaces", std::nullopt},
        {"  ssh-ed25519   " + base64 + "  comment", std::nullopt},
        {text + " comment\n", std::nullopt},
        {text + " ", std::nullopt},
        {"ssh-ed25519", "invalid number of sections"},
        {"", "invalid number of sections"},
        {"ssh-ed25519\t" + base64, "invalid number of sections"},
        {text + "\n", "could not base64-decode string"},
        {"ssh-ed25519 " + base64.substr(0, base64.size() - 1), "could not base64-decode string"},
        {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA==", "incomplete key data"},
        {"ecdsa-sha2-nistp256 " + base64, "inconsistent key type within openssh key format"},
        {"SSH-ED25519 " + base64, "inconsistent key type within openssh key format"},
        {"ssh-ed25519 " + ecdsaBase64, "inconsistent key type within openssh key format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        if (!c.failure) {
            // The lines that parse hold the same Ed25519 key, so each must come back as the one
            // text without comment or extra spaces.
            EXPECT_EQ(SSHPublicKey::fromOpenSSH(c.line).openSSHText(), text);
            continue;
        }
        const SSHError error = errorOf([&] { SSHPublicKey::fromOpenSSH(c.line); });
        EXPECT_EQ(error.type(), Kind::invalidOpenSSHPublicKey);
        EXPECT_EQ(error.diagnostics(), *c.failure);
    }
}

// Three bytes behind a complete key are ignored by the text parser, and none of them may affect
// equality with the plain key.
TEST_F(SSHKeygenKeys, ABlobFollowedByMoreBytesParses) {
    Bytes blob = blobOf(SSHPublicKey::fromOpenSSH(publicLine("ecdsa521")));
    blob.insert(blob.end(), {1, 2, 3});
    const auto key = SSHPublicKey::fromOpenSSH("ecdsa-sha2-nistp521 " + vornhale::base64::encode(blob));
    EXPECT_EQ(key, SSHPublicKey::fromOpenSSH(publicLine("ecdsa521")));
}

// A blob whose fields are rewritten: the type name, then the rest given.
Bytes blobWith(std::string_view type, const std::function<void(ByteBuffer&)>& rest) {
    ByteBuffer buffer;
    writeSSHString(buffer, type);
    rest(buffer);
    return buffer.readableCopy();
}

// Reads one blob and checks the reader index on each way out: at the end after a key, at 0 after
// nothing or an exception. The exception is passed on, so the caller can still examine it.
std::optional<SSHPublicKey> readBlob(const Bytes& blob) {
    ByteBuffer buffer(blob);
    try {
        auto key = readSSHHostKey(buffer);
        EXPECT_EQ(buffer.readerIndex(), key ? blob.size() : 0u);
        return key;
    } catch (...) {
        EXPECT_EQ(buffer.readerIndex(), 0u);
        throw;
    }
}

TEST_F(SSHKeygenKeys, RefusedBlobsSayWhy) {
    const auto p256 = std::get<ECDSAPublicKey<ECDSACurve::p256>>(SSHPublicKey::fromOpenSSH(publicLine("ecdsa256")).backingKey);
    const Bytes point = p256.x963Representation();
    // Puts the given type and curve names around a real P-256 point, so that only the names can be
    // the reason for a refusal.
    const auto withCurve = [&](std::string_view type, std::string_view curve) {
        return blobWith(type, [&](ByteBuffer& b) {
            writeSSHString(b, curve);
            writeSSHString(b, std::span<const std::uint8_t>(point));
        });
    };
    struct Case {
        std::string name;
        Bytes blob;
        Kind kind;
        std::string diagnostics;
    };
    // The names with a NUL are given with their length, 9 and 20, since a view made from the bare
    // literal would end before the NUL. They must be compared in full and not as C strings. The
    // byte 0xFF is not valid UTF-8, so the diagnostics show the replacement character, EF BF BD,
    // in its place.
    const std::vector<Case> cases = {
        {"curve of another type", withCurve("ecdsa-sha2-nistp256", "nistp384"), Kind::invalidDomainParametersForKey, "nistp384"},
        {"curve with a NUL inside", withCurve("ecdsa-sha2-nistp256", std::string_view("nistp256\0", 9)),
         Kind::invalidDomainParametersForKey, std::string("nistp256\0", 9)},
        {"type with a NUL inside", withCurve(std::string_view("ecdsa-sha2-nistp256\0", 20), "nistp256"),
         Kind::unknownPublicKey, std::string("ecdsa-sha2-nistp256\0", 20)},
        {"ssh-dss", blobWith("ssh-dss", [](ByteBuffer& b) { writeSSHString(b, std::string_view("p")); }),
         Kind::unknownPublicKey, "ssh-dss"},
        {"RSA certificate", blobWith("ssh-rsa-cert-v01@openssh.com", [](ByteBuffer&) {}), Kind::unknownPublicKey,
         "ssh-rsa-cert-v01@openssh.com"},
        {"DSA certificate", blobWith("ssh-dss-cert-v01@openssh.com", [](ByteBuffer&) {}), Kind::unknownPublicKey,
         "ssh-dss-cert-v01@openssh.com"},
        {"empty type", blobWith("", [](ByteBuffer&) {}), Kind::unknownPublicKey, ""},
        {"invalid UTF-8 type", blobWith("ssh-\xFF", [](ByteBuffer&) {}), Kind::unknownPublicKey, "ssh-\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SSHError error = errorOf([&] { readBlob(c.blob); });
        EXPECT_EQ(error.type(), c.kind);
        EXPECT_EQ(error.diagnostics(), c.diagnostics);
    }
}

// The names and lengths in these blobs are well formed and only the key material is bad, which
// raises CryptoError and not the SSHError that wrong names give.
TEST_F(SSHKeygenKeys, PointsOtherThanUncompressedOnTheCurveAreRefused) {
    const auto p256 = std::get<ECDSAPublicKey<ECDSACurve::p256>>(SSHPublicKey::fromOpenSSH(publicLine("ecdsa256")).backingKey);
    // raw holds x and then y, 32 bytes each. The compressed form is x behind 02 or 03, the hybrid
    // form is both numbers behind 06 or 07, and the low bit of that first byte is the parity of y.
    // Both name the same point, yet only the uncompressed form is taken.
    Bytes compressed(p256.raw.begin(), p256.raw.begin() + 32);
    compressed.insert(compressed.begin(), static_cast<std::uint8_t>(0x02 + (p256.raw.back() & 1)));
    Bytes hybrid = p256.x963Representation();
    hybrid[0] = 0x06 + (p256.raw.back() & 1);
    Bytes offCurve = p256.x963Representation();
    // Moves y by one while x stays, so the pair no longer satisfies the curve equation.
    offCurve.back() ^= 0x01;
    const std::vector<std::pair<std::string, Bytes>> points = {
        {"compressed", compressed}, {"hybrid", hybrid}, {"off the curve", offCurve}, {"infinity", {0x00}}, {"empty", {}}};
    for (const auto& [name, point] : points) {
        const Bytes blob = blobWith("ecdsa-sha2-nistp256", [&](ByteBuffer& b) {
            writeSSHString(b, std::string_view("nistp256"));
            writeSSHString(b, std::span<const std::uint8_t>(point));
        });
        EXPECT_THROW(readBlob(blob), CryptoError) << name;
    }
    for (std::size_t size : {31u, 33u, 0u}) {
        const Bytes raw(size, 7);
        EXPECT_THROW(readBlob(blobWith("ssh-ed25519", [&](ByteBuffer& b) { writeSSHString(b, std::span<const std::uint8_t>(raw)); })),
                     CryptoError)
            << size;
    }
}

TEST_F(SSHKeygenKeys, SshKeygenSignaturesVerifyOverTheSignedData) {
    const Bytes message = {'h', 'e', 'l', 'l', 'o', '\n'};
    vornhale::testing::writeText(*dir_ / "message", "hello\n");
    for (const auto& kind : keyKinds()) {
        SCOPED_TRACE(kind.name);
        tool("ssh-keygen -q -Y sign -n vornhale@test -f " + shellQuote(path(kind.name)) + " " + shellQuote(*dir_ / "message"));
        const fs::path signatureFile = (*dir_ / "message").string() + ".sig";
        const std::string armoured = slurp(signatureFile);
        // Each round writes to the same name, so the file is removed once read and no round can
        // pick up the signature of an earlier key.
        fs::remove(signatureFile);
        const SSHSig sig = readSSHSig(armoured);
        const SSHPublicKey key = SSHPublicKey::fromOpenSSH(publicLine(kind.name));
        EXPECT_EQ(sig.key, key);
        EXPECT_EQ(sig.nameSpace, "vornhale@test");
        // The signature covers a structure made from namespace, hash name and message, not the
        // bare message, so the values read from the file have to go into it.
        const ByteBuffer signedData = sshsigSignedData(sig.nameSpace, sig.hash, message);
        EXPECT_TRUE(key.isValidSignature(sig.signature, signedData));
        // The same signature over other data, or under another namespace, does not verify.
        EXPECT_FALSE(key.isValidSignature(sig.signature, sshsigSignedData("other", sig.hash, message)));
        // Written back, key and signature are the bytes ssh-keygen wrote.
        EXPECT_EQ(pemBody(armourSSHSig(sig.key, sig.nameSpace, sig.hash, sig.signature)), pemBody(armoured));
    }
}

// What ssh-keygen says of a signature made here, wrapped in an SSHSIG file.
std::string checkNovalidate(const TempDir& dir, const SSHPrivateKey& key, const std::string& nameSpace) {
    // Signs with the key, checks the result with its own public key, then returns what ssh-keygen
    // prints. check-novalidate tests a signature without asking whether the signer is allowed, so
    // no list of signers is needed. The files data and data.sig stay in dir for the caller.
    const Bytes message = {'d', 'a', 't', 'a'};
    vornhale::testing::writeText(dir / "data", "data");
    const SSHSignature signature = key.sign(sshsigSignedData(nameSpace, "sha512", message));
    EXPECT_TRUE(key.publicKey().isValidSignature(signature, sshsigSignedData(nameSpace, "sha512", message)));
    vornhale::testing::writeText(dir / "data.sig", armourSSHSig(key.publicKey(), nameSpace, "sha512", signature));
    // Only the text is returned, not the exit code; 2>&1 adds the error output, so a failing test
    // can show the reason.
    return run("ssh-keygen -Y check-novalidate -n " + nameSpace + " -s " + shellQuote(dir / "data.sig") + " < " +
               shellQuote(dir / "data") + " 2>&1")
        .output;
}

TEST(SSHPrivateKey, SignaturesMadeHereAreGoodToSshKeygen) {
    TempDir dir("vornhale-sshsig");
    std::vector<std::pair<std::string, SSHPrivateKey>> keys = {
        {"ed25519", genpkey(dir, "ed25519")},
        {"p256", genpkey(dir, "ec", "-pkeyopt ec_paramgen_curve:P-256")},
        {"p384", genpkey(dir, "ec", "-pkeyopt ec_paramgen_curve:P-384")},
        {"p521", genpkey(dir, "ec", "-pkeyopt ec_paramgen_curve:P-521")},
    };
    // One RSA key serves both entries, so they differ only in the signature algorithm.
    const Bytes der = rsaPKCS1DER(keygen(dir, {"rsa", 3072, "rsa"}));
    keys.emplace_back("rsa-sha2-512", SSHPrivateKey::rsa(der, SSHRSASignatureAlgorithm::sha512));
    keys.emplace_back("rsa-sha2-256", SSHPrivateKey::rsa(der, SSHRSASignatureAlgorithm::sha256));
    for (const auto& [name, key] : keys) {
        const std::string verdict = checkNovalidate(dir, key, "file");
        EXPECT_NE(verdict.find("Good \"file\" signature"), std::string::npos) << name << ": " << verdict;
    }
    // A signature of another key under this key is refused by ssh-keygen too.
    const SSHPrivateKey other = SSHPrivateKey::generateEd25519();
    const Bytes message = {'d', 'a', 't', 'a'};
    // This key is Ed25519 like keys[0], so the algorithm fits and only the check of the signature
    // itself can fail.
    const SSHSignature foreign = other.sign(sshsigSignedData("file", "sha512", message));
    vornhale::testing::writeText(dir / "bad.sig", armourSSHSig(keys[0].second.publicKey(), "file", "sha512", foreign));
    // Uses the data file left by checkNovalidate, which holds the same four bytes as message, so
    // this part must follow the loop. The exit code counts here, so run is called directly.
    const auto refused = run("ssh-keygen -Y check-novalidate -n file -s " + shellQuote(dir / "bad.sig") + " < " +
                             shellQuote(dir / "data") + " 2>&1");
    EXPECT_NE(refused.exitCode, 0) << refused.output;
}

TEST(SSHPrivateKey, GeneratedKeysSignAndTheirPublicKeysVerify) {
    std::vector<SSHPrivateKey> keys = {SSHPrivateKey::generateEd25519(), SSHPrivateKey::generateECDSA(ECDSACurve::p256),
                                       SSHPrivateKey::generateECDSA(ECDSACurve::p384),
                                       SSHPrivateKey::generateECDSA(ECDSACurve::p521)};
    const Bytes digest(32, 0xAB);
    for (const auto& key : keys) {
        const SSHSignature signature = key.sign(digest);
        EXPECT_TRUE(key.publicKey().isValidSignature(signature, digest));
        Bytes other = digest;
        other[0] ^= 1;
        EXPECT_FALSE(key.publicKey().isValidSignature(signature, other));
        EXPECT_EQ(key.hostKeyAlgorithms(), (std::vector<std::string>{key.publicKey().keyPrefix()}));
        // Another key of the same kind, or a key of another kind, rejects it without an error.
        for (const auto& otherKey : keys) {
            // Both loops go over the same vector by reference, so the address tells whether it is
            // the same key.
            if (&otherKey == &key) continue;
            EXPECT_FALSE(otherKey.publicKey().isValidSignature(signature, digest));
        }
    }
}

TEST(SSHPrivateKey, AnEd25519SignatureFromTheWireEqualsTheOneMadeAndHashesAlike) {
    const SSHPrivateKey key = SSHPrivateKey::generateEd25519();
    const Bytes digest(32, 1);
    const SSHSignature made = key.sign(digest);
    ByteBuffer wire;
    writeSSHSignature(wire, made);
    const auto read = readSSHSignature(wire);
    ASSERT_TRUE(read);
    // A signature read from the wire keeps its bytes in a ByteBuffer, so the equality and hash
    // checks below run on that form.
    EXPECT_TRUE(std::holds_alternative<ByteBuffer>(std::get<SSHSignature::Ed25519>(read->backingSignature).rawBytes));
    EXPECT_EQ(*read, made);
    EXPECT_EQ(read->hashValue(), made.hashValue());
    EXPECT_TRUE(key.publicKey().isValidSignature(*read, digest));
}

// A software stand-in for a hardware P-256 key: its scalar stays inside.
class SoftwareP256Signer : public SecureEnclaveP256Signer {
public:
    ECDSAPublicKey<ECDSACurve::p256> publicKey() const override {
        return std::get<ECDSAPublicKey<ECDSACurve::p256>>(key_.publicKey().backingKey);
    }
    // Signs with the inner key and hands back the raw pair, r then s in 32 bytes each, without the
    // SSH encoding. std::get would throw for another curve, which the way key_ is made rules out.
    Bytes sign(std::span<const std::uint8_t> message) const override {
        ByteBuffer payload(message);
        return std::get<SSHSignature::ECDSA<ECDSACurve::p256>>(key_.sign(payload).backingSignature).rawRepresentation;
    }

private:
    SSHPrivateKey key_ = SSHPrivateKey::generateECDSA(ECDSACurve::p256);
};

TEST(SSHPrivateKey, AHardwareP256KeyShowsAnOrdinaryP256PublicKey) {
    const auto key = SSHPrivateKey::secureEnclaveP256(std::make_shared<SoftwareP256Signer>());
    EXPECT_EQ(key.publicKey().keyPrefix(), "ecdsa-sha2-nistp256");
    EXPECT_EQ(key.hostKeyAlgorithms(), (std::vector<std::string>{"ecdsa-sha2-nistp256"}));
    const Bytes digest(32, 9);
    // Goes the whole way: the signer's raw pair has to become a signature that the public key
    // accepts.
    EXPECT_TRUE(key.publicKey().isValidSignature(key.sign(digest), digest));
}

TEST(SSHPrivateKey, RawKeysGiveTheirPublicKeys) {
    TempDir dir("vornhale-rawkeys");
    const auto ed = genpkey(dir, "ed25519");
    // The same seed makes the same key.
    const auto seed = Bytes(32, 0x42);
    EXPECT_EQ(SSHPrivateKey::ed25519(seed).publicKey(), SSHPrivateKey::ed25519(seed).publicKey());
    EXPECT_NE(SSHPrivateKey::ed25519(seed).publicKey(), ed.publicKey());
    EXPECT_THROW(SSHPrivateKey::ed25519(Bytes(31, 1)), CryptoError);
    // A scalar of zero, or not below the order, is no key.
    EXPECT_THROW(SSHPrivateKey::ecdsa(ECDSACurve::p256, Bytes(32, 0)), CryptoError);
    // A number of 32 bytes 0xFF lies above the P-256 order, which is less than 2^256 - 1.
    EXPECT_THROW(SSHPrivateKey::ecdsa(ECDSACurve::p256, Bytes(32, 0xFF)), CryptoError);
    // A P-521 scalar may need all 66 bytes or fewer.
    Bytes small(65, 0x11);
    // 65 bytes are 520 bits, so the number stays below the order of P-521, which takes 521 bits.
    const auto p521 = SSHPrivateKey::ecdsa(ECDSACurve::p521, small);
    EXPECT_EQ(p521.publicKey().keyPrefix(), "ecdsa-sha2-nistp521");
    const Bytes digest(64, 3);
    EXPECT_TRUE(p521.publicKey().isValidSignature(p521.sign(digest), digest));
}

} // namespace
