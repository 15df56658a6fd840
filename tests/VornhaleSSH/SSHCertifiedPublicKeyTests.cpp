/*
 * Checks reading, writing and validating OpenSSH certificates from three sources: ones signed by
 * ssh-keygen in a temporary directory, ones built from fields and signed here, and ones written
 * byte by byte. The fixture makes its keys once, and its tests sign fresh certificates from them,
 * compared with the ssh-keygen -L listing where that helps. Building a certificate here gives
 * exact control over its window and principals, while writing its bytes allows encodings that the
 * library's writer would not produce. Refusals are compared by their exact text, so rewording a
 * diagnostic breaks these tests.
 */
#include "VornhaleSSH/SSHCertifiedPublicKey.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "SSHTestKeys.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHPrivateKey.hpp"
#include "VornhaleSSH/SSHPublicKey.hpp"

using namespace vornhale::ssh;
using namespace vornhale::ssh::testing;
using vornhale::Bytes;
using Kind = SSHError::ErrorType;
using CertificateType = SSHCertifiedPublicKey::CertificateType;
using Clock = std::chrono::system_clock;

namespace {

// Runs a body that is expected to throw and checks the error's kind here, so callers compare just
// the text. An error without diagnostics gives an empty string, which matches none of the expected
// texts.
std::string certificateFailure(const std::function<void()>& body) {
    const SSHError error = errorOf(body);
    EXPECT_EQ(error.type(), Kind::invalidCertificate);
    return error.diagnostics().value_or("");
}

// Seconds since the epoch as a UTC date with no zone suffix: 0 gives 1970-01-01T00:00:00. With a
// four-digit year that is 19 characters and a terminator, well within the 32-byte array.
std::string utc(std::uint64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

// The window as ssh-keygen -L words it (with TZ=UTC).
std::string windowText(const SSHCertifiedPublicKey& c) {
    // A start of zero and the all-ones end mean no bound on that side, so they must become words
    // before utc sees them: all ones does not fit a signed 64-bit time_t. A window of always:+1d
    // therefore reads as "before" and one date.
    const bool always = c.validAfter() == 0;
    const bool forever = c.validBefore() == SSHCertifiedPublicKey::forever;
    if (always && forever) return "forever";
    if (always) return "before " + utc(c.validBefore());
    if (forever) return "from " + utc(c.validAfter());
    return "from " + utc(c.validAfter()) + " to " + utc(c.validBefore());
}

// What ssh-keygen -L says about a certificate, kept as text. The principals stay empty when the
// listing shows (none), and the window holds the words after "Valid: ", in the form windowText
// gives.
struct Listing {
    std::string type;
    std::vector<std::string> principals;
    std::string window;
};

Listing listing(const fs::path& certificate) {
    // ssh-keygen prints times in the local zone, so the zone is set here to agree with utc on any
    // machine.
    const std::string text = tool("TZ=UTC ssh-keygen -L -f " + shellQuote(certificate));
    Listing result;
    std::istringstream lines(text);
    std::string line;
    bool inPrincipals = false;
    while (std::getline(lines, line)) {
        // Indentation is dropped, so a principal is known by its place between two headings, which
        // inPrincipals tracks, and not by its depth.
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        const std::string item = line.substr(start);
        if (item.rfind("Type: ", 0) == 0) result.type = item.substr(6);
        if (item.rfind("Valid: ", 0) == 0) result.window = item.substr(7);
        // The order of these three checks matters. The options heading ends the list before the
        // push, so it is not taken for a principal, and the principals heading starts the list
        // after the push, so it does not collect itself.
        if (item.rfind("Critical Options:", 0) == 0) inPrincipals = false;
        if (inPrincipals) result.principals.push_back(item);
        if (item.rfind("Principals:", 0) == 0) inPrincipals = item.find("(none)") == std::string::npos;
    }
    return result;
}

// Owns one directory with four authority key pairs and a subject pair for each of keyKinds().
// Making keys is slow, above all RSA, so it is done once for the suite. The tests share these
// files, so a test may add certificates but must leave the keys as they are.
class SSHKeygenCertificates : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("vornhale-certs");
        // ca-other signs nothing in these tests. It is of the same kind as ca-ed25519, so it
        // serves as an allowed authority that does not match.
        for (const auto& kind : {KeyKind{"ed25519", 0, "ca-ed25519"}, KeyKind{"ecdsa", 384, "ca-ecdsa384"},
                                 KeyKind{"rsa", 3072, "ca-rsa"}, KeyKind{"ed25519", 0, "ca-other"}})
            keygen(*dir_, kind);
        for (const auto& kind : keyKinds()) keygen(*dir_, kind, "subject-" + kind.name);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static SSHPublicKey publicKey(const std::string& name) { return SSHPublicKey::fromOpenSSH(slurp(*dir_ / (name + ".pub"))); }

    // ssh-keygen -s over a copy of the subject's public key; returns the certificate's path.
    static fs::path signFile(const std::string& ca, const fs::path& subjectPub, const std::string& options) {
        // ssh-keygen names its output after its input: cert1.pub gives cert1-cert.pub. A new
        // number per call keeps certificates over the same subject apart; EachRefusalHasItsText
        // makes five for subject-ed25519 alone.
        static int serial = 0;
        const fs::path copy = *dir_ / ("cert" + std::to_string(++serial) + ".pub");
        fs::copy_file(subjectPub, copy, fs::copy_options::overwrite_existing);
        // The options go in unquoted so that the shell splits them into arguments, while the paths
        // are quoted to stay whole. The key ID is fixed, and the listing test expects it back from
        // keyID().
        tool("ssh-keygen -q -s " + shellQuote(*dir_ / ca) + " -I 'key id' " + options + " " + shellQuote(copy));
        return *dir_ / ("cert" + std::to_string(serial) + "-cert.pub");
    }
    static fs::path sign(const std::string& ca, const std::string& subject, const std::string& options) {
        return signFile(ca, *dir_ / (subject + ".pub"), options);
    }

    static inline TempDir* dir_ = nullptr;
};

TEST_F(SSHKeygenCertificates, CertificatesReadWriteBackAndAgreeWithTheListing) {
    struct Case {
        std::string ca;
        std::string subject;
        std::string options;
        CertificateType type;
    };
    // -h makes a host certificate, and its absence a user one. Without -n the principal list is
    // empty, and without -V both ends of the window are open, so the cases also cover these
    // defaults.
    const std::vector<Case> cases = {
        {"ca-ed25519", "subject-ed25519", "-n alice,bob -V -1h:+1h", CertificateType::user},
        {"ca-ed25519", "subject-ecdsa256", "-h -n host.example", CertificateType::host},
        {"ca-ecdsa384", "subject-ecdsa384", "-n alice -V 20200101:20300101 -O force-command=ls -O source-address=10.0.0.0/8",
         CertificateType::user},
        {"ca-rsa", "subject-ecdsa521", "-n alice -O no-pty -O permit-X11-forwarding", CertificateType::user},
        {"ca-rsa", "subject-ed25519", "-h -V always:+1d", CertificateType::host},
        {"ca-ecdsa384", "subject-ecdsa256", "-V +1d", CertificateType::user},
        {"ca-ed25519", "subject-ecdsa521", "-z 123456789 -O clear -O extension:custom@vornhale=value", CertificateType::user},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ca + " " + c.subject + " " + c.options);
        const fs::path path = sign(c.ca, c.subject, c.options);
        const std::string line = slurp(path);
        const SSHPublicKey key = SSHPublicKey::fromOpenSSH(line);
        auto certificate = SSHCertifiedPublicKey::from(key);
        ASSERT_TRUE(certificate);
        // The text written back must equal ssh-keygen's own line without its comment, so reading
        // may not lose or reorder anything in the blob. Reading that text again must give an equal
        // key with an equal hash.
        EXPECT_EQ(key.openSSHText(), withoutComment(line));
        EXPECT_EQ(SSHPublicKey::fromOpenSSH(key.openSSHText()), key);
        EXPECT_EQ(SSHPublicKey::fromOpenSSH(key.openSSHText()).hashValue(), key.hashValue());
        EXPECT_EQ(certificate->key(), publicKey(c.subject));
        EXPECT_EQ(certificate->signatureKey(), publicKey(c.ca));
        EXPECT_EQ(certificate->keyID(), "key id");
        EXPECT_EQ(certificate->type(), c.type);
        EXPECT_EQ(key.keyPrefix(), publicKey(c.subject).keyPrefix() + "-cert-v01@openssh.com");
        EXPECT_EQ(key.hostKeyAlgorithms(), (std::vector<std::string>{key.keyPrefix()}));

        const Listing listed = listing(path);
        EXPECT_EQ(listed.type, key.keyPrefix() + (c.type == CertificateType::host ? " host certificate" : " user certificate"));
        EXPECT_EQ(listed.principals, certificate->validPrincipals());
        EXPECT_EQ(listed.window, windowText(*certificate));

        // Valid for its own authority, type and principals, now.
        std::vector<std::string> options;
        // validate refuses a critical option that its caller does not list, so the names come from
        // the certificate itself. The map it returns must then be the whole set of critical
        // options.
        for (const auto& [name, value] : certificate->criticalOptions()) options.push_back(name);
        // An empty list admits any name, so an arbitrary one will do. Otherwise the last is taken,
        // bob of alice,bob, so that a match past the first entry is covered too.
        const std::string principal = certificate->validPrincipals().empty() ? "anyone" : certificate->validPrincipals().back();
        // The wrong authority stands first in the list, so the search has to go on after a miss.
        EXPECT_EQ(certificate->validate(principal, c.type, {publicKey("ca-other"), publicKey(c.ca)}, options),
                  certificate->criticalOptions());
    }
}

TEST_F(SSHKeygenCertificates, OptionsAndExtensionsAreReadAsWritten) {
    // -O clear comes first because it drops the permissions gathered so far, including those
    // ssh-keygen grants by default. What remains is what the later options name: the two with
    // values become critical options, and the two flags become extensions with empty values.
    const auto certificate = *SSHCertifiedPublicKey::from(SSHPublicKey::fromOpenSSH(slurp(sign(
        "ca-ed25519", "subject-ed25519",
        "-n alice -O clear -O force-command=/bin/true -O source-address=127.0.0.1 -O permit-pty -O no-touch-required"))));
    EXPECT_EQ(certificate.criticalOptions(),
              (SSHCertifiedPublicKey::Map{{"force-command", "/bin/true"}, {"source-address", "127.0.0.1"}}));
    EXPECT_EQ(certificate.extensions(), (SSHCertifiedPublicKey::Map{{"no-touch-required", ""}, {"permit-pty", ""}}));
}

TEST_F(SSHKeygenCertificates, EachRefusalHasItsText) {
    const auto certificateOf = [&](const std::string& ca, const std::string& options) {
        return *SSHCertifiedPublicKey::from(SSHPublicKey::fromOpenSSH(slurp(sign(ca, "subject-ed25519", options))));
    };
    const auto good = certificateOf("ca-ed25519", "-n alice -V -1h:+1h");
    const auto expired = certificateOf("ca-ed25519", "-n alice -V -2d:-1d");
    const auto notYet = certificateOf("ca-ed25519", "-n alice -V +1d:+2d");
    const auto forever = certificateOf("ca-rsa", "-n alice");
    const auto withOption = certificateOf("ca-ed25519", "-n alice -O force-command=ls");
    const auto ca = publicKey("ca-ed25519");
    const auto user = CertificateType::user;
    struct Case {
        std::string name;
        std::function<void()> validate;
        std::string failure;
    };
    // The first case breaks several rules at once: no authority, wrong type, wrong principal and a
    // window that is over. Its text shows that the authority is checked before the others. The
    // later cases break one rule at a time. An expired certificate and one not yet valid give the
    // same text, so the two cannot be told apart by it.
    const std::vector<Case> cases = {
        {"no authorities", [&] { expired.validate("bob", CertificateType::host, {}, {}); },
         "Certificate was not signed by one of the allowed principals"},
        {"another authority", [&] { good.validate("alice", user, {publicKey("ca-other")}, {}); },
         "Certificate was not signed by one of the allowed principals"},
        {"an authority of another kind", [&] { good.validate("alice", user, {publicKey("ca-rsa")}, {}); },
         "Certificate was not signed by one of the allowed principals"},
        {"wrong type", [&] { good.validate("alice", CertificateType::host, {ca}, {}); }, "Certificate is of unexpected type"},
        {"unknown type", [&] { good.validate("alice", CertificateType{3}, {ca}, {}); }, "Certificate is of unexpected type"},
        {"wrong principal", [&] { good.validate("bob", user, {ca}, {}); }, "Certificate is not valid for this principal"},
        {"principal by case", [&] { good.validate("Alice", user, {ca}, {}); }, "Certificate is not valid for this principal"},
        {"expired", [&] { expired.validate("alice", user, {ca}, {}); }, "Certificate is no longer valid"},
        {"not yet valid", [&] { notYet.validate("alice", user, {ca}, {}); }, "Certificate is no longer valid"},
        {"option not accepted", [&] { withOption.validate("alice", user, {ca}, {}); }, "Unsupported critical option present"},
        {"another option accepted", [&] { withOption.validate("alice", user, {ca}, {"source-address"}); },
         "Unsupported critical option present"},
    };
    for (const auto& c : cases) EXPECT_EQ(certificateFailure(c.validate), c.failure) << c.name;

    // Signing without -V leaves the window open: zero for the start and all ones for the end.
    EXPECT_EQ(forever.validBefore(), SSHCertifiedPublicKey::forever);
    EXPECT_EQ(forever.validAfter(), 0u);
    EXPECT_NO_THROW(forever.validate("alice", user, {publicKey("ca-rsa")}, {}));
    // Listing an option lets the certificate pass but does not act on it. The map comes back so
    // that the caller can carry out what it asks, here the forced command.
    EXPECT_EQ(withOption.validate("alice", user, {ca}, {"force-command"}),
              (SSHCertifiedPublicKey::Map{{"force-command", "ls"}}));
    // Extensions never fail a certificate.
    EXPECT_FALSE(good.extensions().empty());
    EXPECT_NO_THROW(good.validate("alice", user, {ca}, {}));

    // Any changed field breaks the authority's signature.
    auto changed = good;
    // A setter does not sign again, so the signature still covers the old serial.
    changed.setSerial(good.serial() + 1);
    EXPECT_EQ(certificateFailure([&] { changed.validate("alice", user, {ca}, {}); }),
              "Signature is not valid for this certificate");
    // The original still passes, so the change made through the copy did not reach it.
    EXPECT_NO_THROW(good.validate("alice", user, {ca}, {}));
    EXPECT_NE(changed, good);
}

TEST_F(SSHKeygenCertificates, ACertificateOfAnRSAKeyIsAnUnknownKey) {
    const std::string line = slurp(sign("ca-ed25519", "subject-rsa2048", "-n alice"));
    // Checks the premise first: ssh-keygen does certify an RSA subject under this type name. The
    // refusal below is then about the name, which the diagnostics repeat.
    ASSERT_EQ(line.rfind("ssh-rsa-cert-v01@openssh.com ", 0), 0u) << line;
    const SSHError error = errorOf([&] { SSHPublicKey::fromOpenSSH(line); });
    EXPECT_EQ(error.type(), Kind::unknownPublicKey);
    EXPECT_EQ(error.diagnostics(), "ssh-rsa-cert-v01@openssh.com");
}

TEST_F(SSHKeygenCertificates, TruncatedCertificatesGiveNothingWithTheIndexRestored) {
    // An RSA authority, two principals and a critical option fill the blob with lists, a map, a
    // nested key and a nested signature, so the cuts below fall inside fields of many shapes.
    const SSHPublicKey key = SSHPublicKey::fromOpenSSH(slurp(sign("ca-rsa", "subject-ecdsa384", "-n a,b -O force-command=x")));
    ByteBuffer whole;
    writeSSHHostKey(whole, key);
    const Bytes blob = whole.readableCopy();
    // Each proper prefix, from no bytes to all but the last, must give an empty result and not an
    // error, with the reader index back at 0. A caller can then wait for more bytes and read again
    // from the start.
    for (std::size_t cut = 0; cut < blob.size(); ++cut) {
        ByteBuffer buffer(std::span<const std::uint8_t>(blob.data(), cut));
        ASSERT_FALSE(readSSHHostKey(buffer)) << cut;
        ASSERT_EQ(buffer.readerIndex(), 0u);
    }
    ByteBuffer full(blob);
    EXPECT_EQ(readSSHHostKey(full), key);
}

TEST_F(SSHKeygenCertificates, ACertifiedKeyVerifiesWhatItsSubjectKeySigned) {
    // The subject is a key made here; ssh-keygen certifies its public half.
    const SSHPrivateKey subject = SSHPrivateKey::generateECDSA(ECDSACurve::p256);
    vornhale::testing::writeText(*dir_ / "own.pub", subject.publicKey().openSSHText() + " own key\n");
    const SSHPublicKey certified = SSHPublicKey::fromOpenSSH(slurp(signFile("ca-ed25519", *dir_ / "own.pub", "-n alice")));
    const Bytes digest(32, 0x61);
    const ByteBuffer payload(std::string_view("payload"));
    // A digest in Bytes and a payload in a ByteBuffer go through different overloads, so both are
    // tried. The certified key must check them with its subject key, not with its authority's.
    EXPECT_TRUE(certified.isValidSignature(subject.sign(digest), digest));
    EXPECT_TRUE(certified.isValidSignature(subject.sign(payload), payload));
    // The other key is on the same curve, so its signature has the right form and fails because of
    // the key.
    EXPECT_FALSE(certified.isValidSignature(SSHPrivateKey::generateECDSA(ECDSACurve::p256).sign(digest), digest));
    // The certificate is not the key it certifies.
    EXPECT_NE(certified, subject.publicKey());
    // A plain key gives an empty result here and not an error, so from also serves to ask whether
    // a key is certified.
    EXPECT_FALSE(SSHCertifiedPublicKey::from(subject.publicKey()));
}

// A certificate made and signed here by an Ed25519 authority.
struct OwnCertificate {
    // Both keys are new in each instance, so a certificate has to be validated against the
    // authority of the instance that made it.
    SSHPrivateKey authority = SSHPrivateKey::generateEd25519();
    SSHPrivateKey subject = SSHPrivateKey::generateEd25519();

    SSHCertifiedPublicKey make(std::uint64_t after, std::uint64_t before, std::vector<std::string> principals = {"alice"},
                               SSHCertifiedPublicKey::Map options = {}) const {
        // The constructor wants a signature, but there is nothing to sign until the certificate
        // exists. Sixty-four zero bytes, the length of an Ed25519 signature, hold the place until
        // resign replaces them. The debug text test relies on the fixed nonce, serial and key ID.
        SSHCertifiedPublicKey certificate(ByteBuffer(std::string_view("nonce-01")), 7, CertificateType::user,
                                          subject.publicKey(), "id", std::move(principals), after, before,
                                          std::move(options), {{"permit-pty", ""}}, authority.publicKey(),
                                          SSHSignature(SSHSignature::Ed25519{Bytes(64, 0)}));
        return resign(certificate);
    }
    // Signs the certificate's present fields and returns the signed copy; the argument is taken by
    // value, so the caller's own stays unchanged. The signed data leaves out the signature, so a
    // placeholder or an older one does not affect the result. It has to run after the last change
    // to a field.
    SSHCertifiedPublicKey resign(SSHCertifiedPublicKey certificate) const {
        ByteBuffer data;
        writeCertifiedKeySignedData(data, certificate);
        certificate.setSignature(authority.sign(data));
        return certificate;
    }
};

TEST(SSHCertifiedPublicKey, TheWindowIsHalfOpenInWholeSeconds) {
    const OwnCertificate own;
    const std::uint64_t now = 1'800'000'000;
    // Takes a double so that tests can name half seconds; near 1.8e9 a double still holds .5
    // exactly.
    const auto at = [&](double seconds) {
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    };
    const auto ca = std::vector<SSHPublicKey>{own.authority.publicKey()};
    // Turns validation into yes or no. A refusal for another reason would also come out as false,
    // so the text is checked in the handler to keep it from passing as a window result.
    const auto validAt = [&](const SSHCertifiedPublicKey& c, double when) {
        try {
            c.validate("alice", CertificateType::user, ca, {}, at(when));
            return true;
        } catch (const SSHError& error) {
            EXPECT_EQ(error.diagnostics(), "Certificate is no longer valid");
            return false;
        }
    };
    // The window runs from now up to, but not including, now + 10. Half a second before the start
    // counts as now - 1 in whole seconds and is refused; rounding up would let it in. At now + 9.5
    // the whole second is now + 9, still inside.
    const auto starting = own.make(now, now + 10);
    EXPECT_TRUE(validAt(starting, static_cast<double>(now)));
    EXPECT_FALSE(validAt(starting, static_cast<double>(now) - 0.5));
    EXPECT_TRUE(validAt(starting, static_cast<double>(now + 9) + 0.5));
    EXPECT_FALSE(validAt(starting, static_cast<double>(now + 10)));
    // All ones means forever and passes no signed time.
    const auto forever = own.make(0, SSHCertifiedPublicKey::forever);
    // 4.0e9 lies past 2^31 seconds, beyond a signed 32-bit time. Zero is the start itself, and the
    // start belongs to the window.
    EXPECT_TRUE(validAt(forever, 4.0e9));
    EXPECT_TRUE(validAt(forever, 0));
    // Bounds past 2^63 stay unsigned: a start there has not come.
    const auto far = own.make(0x8000000000000000ULL, SSHCertifiedPublicKey::forever);
    // Read as signed, 0x8000000000000000 would be the lowest negative number, a start long past,
    // and the certificate would wrongly pass.
    EXPECT_FALSE(validAt(far, static_cast<double>(now)));
    EXPECT_NO_THROW(own.make(0, now + 10).validate("alice", CertificateType::user, ca, {}, at(static_cast<double>(now))));
}

TEST(SSHCertifiedPublicKey, EmptyPrincipalsAcceptAnyone) {
    const OwnCertificate own;
    // The explicit empty list replaces make's default of alice. No listed name means no limit on
    // names, so even the empty principal passes, though the authority must still match.
    const auto certificate = own.make(0, SSHCertifiedPublicKey::forever, {});
    for (std::string_view principal : {"", "alice", "root"})
        EXPECT_NO_THROW(certificate.validate(principal, CertificateType::user, {own.authority.publicKey()}, {}));
}

TEST(SSHCertifiedPublicKey, TheInitialiserRefusesCertifiedAndRSAKeys) {
    const OwnCertificate own;
    const auto certificate = own.make(0, SSHCertifiedPublicKey::forever);
    // The same certificate wrapped as a public key, to be offered both as subject and as signer:
    // certificates may not be nested or chained.
    const SSHPublicKey certified(certificate);
    // The other fields are bare: no nonce, an empty window and a signature of no bytes. The
    // constructor does not object to them, as the accepted RSA signer below shows, so the refusals
    // come from the two keys.
    const auto build = [&](const SSHPublicKey& key, const SSHPublicKey& signer) {
        return SSHCertifiedPublicKey(ByteBuffer(), 0, CertificateType::user, key, "", {}, 0, 0, {}, {}, signer,
                                     SSHSignature(SSHSignature::Ed25519{Bytes{}}));
    };
    TempDir dir("vornhale-rsa-subject");
    const auto rsa = SSHPrivateKey::rsa(rsaPKCS1DER(keygen(dir, {"rsa", 2048, "rsa"})), SSHRSASignatureAlgorithm::sha512);
    EXPECT_EQ(certificateFailure([&] { build(certified, own.authority.publicKey()); }),
              "Certificate may not use certified key as public key");
    EXPECT_EQ(certificateFailure([&] { build(own.subject.publicKey(), certified); }),
              "Certificate may not be signed by certified key");
    EXPECT_EQ(certificateFailure([&] { build(rsa.publicKey(), own.authority.publicKey()); }),
              "Certificates for RSA keys are not supported");
    // An RSA authority is fine.
    EXPECT_NO_THROW(build(own.subject.publicKey(), rsa.publicKey()));
    // The setters refuse the same and change nothing.
    auto copy = certificate;
    // A setter that stored the key before checking it would leave the copy altered after the
    // throw, and the comparison below would fail.
    EXPECT_EQ(certificateFailure([&] { copy.setKey(rsa.publicKey()); }), "Certificates for RSA keys are not supported");
    EXPECT_EQ(certificateFailure([&] { copy.setSignatureKey(certified); }), "Certificate may not be signed by certified key");
    EXPECT_EQ(copy, certificate);
}

TEST(SSHCertifiedPublicKey, ACopyChangesAlone) {
    const OwnCertificate own;
    const auto original = own.make(0, SSHCertifiedPublicKey::forever);
    auto copy = original;
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.hashValue(), original.hashValue());
    // Whatever storage two copies may share, a write through one must not show in the other. The
    // original keeps its ID and its principal.
    copy.setKeyID("other");
    copy.setValidPrincipals({"x"});
    EXPECT_EQ(original.keyID(), "id");
    EXPECT_EQ(original.validPrincipals(), (std::vector<std::string>{"alice"}));
    EXPECT_NE(copy, original);
}

TEST(SSHCertifiedPublicKey, TypesDescribeThemselves) {
    EXPECT_EQ(CertificateType::user.description(), "SSHCertifiedPublicKey.CertificateType.user");
    EXPECT_EQ(CertificateType::host.description(), "SSHCertifiedPublicKey.CertificateType.host");
    // A type number without a name is kept and shown by its raw value, so code that handles types
    // must allow for values other than user and host.
    EXPECT_EQ(CertificateType{3}.description(), "SSHCertifiedPublicKey.CertificateType(rawValue: 3)");
    EXPECT_NE(CertificateType{3}, CertificateType::user);
    EXPECT_NE(CertificateType{3}, CertificateType::host);
}

TEST(SSHCertifiedPublicKey, TheDebugTextShowsEveryField) {
    const OwnCertificate own;
    const auto certificate = own.make(5, 6, {"a", "b"}, {{"force-command", "ls"}});
    const std::string text = certificate.debugDescription();
    // The nonce is shown in hex, so nonce-01 becomes 6e6f6e63652d3031, and the signature by its
    // kind and length instead of its bytes. Searching backwards from position 0 can match at the
    // start alone, so rfind acts as a prefix test.
    EXPECT_EQ(text.rfind("SSHCertifiedPublicKey(nonce: 6e6f6e63652d3031, serial: 7, type: "
                         "SSHCertifiedPublicKey.CertificateType.user, key: " +
                             own.subject.publicKey().openSSHText() + ", keyID: id, validPrincipals: [\"a\", \"b\"], "
                                                                     "validAfter: 5, validBefore: 6, criticalOptions: "
                                                                     "[\"force-command\": \"ls\"], extensions: [\"permit-pty\": \"\"], signatureKey: " +
                             own.authority.publicKey().openSSHText() + ", signature: ssh-ed25519 <64 bytes>)",
                         0),
              0u)
        << text;
    // An empty map has its own form, [:], which the certificate above cannot show because both its
    // maps hold an entry.
    EXPECT_NE(own.make(0, 1, {}, {}).debugDescription().find("criticalOptions: [:]"), std::string::npos);
}

// A certificate blob written field by field, with the maps' and the reserved string's
// contents given as bytes, signed over exactly those bytes.
Bytes handWritten(const OwnCertificate& own, const Bytes& critical, const Bytes& reserved = {}) {
    // The order is that of the wire format: type name, nonce, subject key, serial, type, key ID,
    // principals, window, critical options, extensions, reserved, authority key, signature. The
    // 64-bit 1 is the serial, and the 32-bit 1 is the user type.
    ByteBuffer blob;
    writeSSHString(blob, std::string_view("ssh-ed25519-cert-v01@openssh.com"));
    writeSSHString(blob, std::string_view("nonce"));
    // The subject's numbers go in without a type name of their own, since the blob's first string
    // already gives the kind. The authority's key below is written whole, inside a string.
    writeSSHHostKeyBody(blob, own.subject.publicKey());
    blob.writeInteger<std::uint64_t>(1);
    blob.writeInteger<std::uint32_t>(1);
    writeSSHString(blob, std::string_view("id"));
    writeSSHString(blob, std::string_view());
    blob.writeInteger<std::uint64_t>(0);
    blob.writeInteger<std::uint64_t>(SSHCertifiedPublicKey::forever);
    writeSSHString(blob, std::span<const std::uint8_t>(critical));
    writeSSHString(blob, std::span<const std::uint8_t>());
    writeSSHString(blob, std::span<const std::uint8_t>(reserved));
    writeSSHStringWith(blob, [&](ByteBuffer& b) { return writeSSHHostKey(b, own.authority.publicKey()); });
    // Signing has to come here, after the authority's key and before the signature field, because
    // it covers the blob exactly as it stands at this point.
    const SSHSignature signature = own.authority.sign(blob);
    writeSSHStringWith(blob, [&](ByteBuffer& b) { return writeSSHSignature(b, signature); });
    return blob.readableCopy();
}

// One map entry: the name as a string, then the data as a string. A value is a string again inside
// the data, so "v" arrives as 00 00 00 01 76, while a flag has empty data.
Bytes mapEntry(std::string_view name, const Bytes& data) {
    ByteBuffer b;
    writeSSHString(b, name);
    writeSSHString(b, std::span<const std::uint8_t>(data));
    return b.readableCopy();
}

Bytes stringOf(std::string_view text) {
    ByteBuffer b;
    writeSSHString(b, text);
    return b.readableCopy();
}

// A certificate map is a plain run of entries with no count, so joining their bytes makes one.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(SSHCertifiedPublicKey, MapsReadLeniently) {
    const OwnCertificate own;
    const auto readCertificate = [](const Bytes& blob) {
        // The result is dereferenced unchecked, so the blob must be complete; a cut one would give
        // an empty result. A malformed map inside a complete blob comes out as an SSHError.
        ByteBuffer buffer(blob);
        return SSHCertifiedPublicKey::from(*readSSHHostKey(buffer));
    };
    // A value written the way it should be reads back, and its bytes write back unchanged.
    const Bytes canonical = handWritten(own, concat({mapEntry("a", {}), mapEntry("b", stringOf("v"))}));
    const auto read = readCertificate(canonical);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->criticalOptions(), (SSHCertifiedPublicKey::Map{{"a", ""}, {"b", "v"}}));
    ByteBuffer written;
    writeCertifiedKey(written, *read);
    EXPECT_EQ(written.readableCopy(), canonical);
    EXPECT_NO_THROW(read->validate("x", CertificateType::user, {own.authority.publicKey()}, {"a", "b"}));

    // Out of order, twice the same name, bytes after a value, a reserved string: read, but
    // written otherwise, so the authority's signature over what arrived no longer holds.
    const std::vector<std::pair<std::string, Bytes>> lenient = {
        {"out of order", handWritten(own, concat({mapEntry("b", {}), mapEntry("a", {})}))},
        {"duplicate", handWritten(own, concat({mapEntry("a", stringOf("1")), mapEntry("a", stringOf("2"))}))},
        {"bytes after the value", handWritten(own, mapEntry("a", concat({stringOf("v"), Bytes{1, 2}})))},
        {"reserved", handWritten(own, {}, Bytes{9})},
    };
    // The reader keeps less than arrived in these cases. The writer puts a before b, one of two
    // equal names survives, and neither the bytes 1, 2 after the value nor the reserved 9 are
    // written again. Validation works from the kept fields, so it fails although the authority did
    // sign the blob.
    for (const auto& [name, blob] : lenient) {
        SCOPED_TRACE(name);
        const auto certificate = readCertificate(blob);
        ASSERT_TRUE(certificate);
        ByteBuffer again;
        writeCertifiedKey(again, *certificate);
        EXPECT_NE(again.readableCopy(), blob);
        EXPECT_EQ(certificateFailure([&] {
                      certificate->validate("x", CertificateType::user, {own.authority.publicKey()}, {"a", "b"});
                  }),
                  "Signature is not valid for this certificate");
    }
    // Index 1 is the duplicate case: of two values under one name, the later stands.
    EXPECT_EQ(readCertificate(lenient[1].second)->criticalOptions(), (SSHCertifiedPublicKey::Map{{"a", "2"}}));

    // Data of one to three bytes, or shorter than its inner string, is refused.
    for (const Bytes& data : {Bytes{1}, Bytes{0, 0, 0}, Bytes{0, 0, 0, 5, 'a'}}) {
        // Empty data is accepted as a flag, so refusal begins at one byte. The last sample
        // announces five bytes and holds one.
        const SSHError error = errorOf([&] { readCertificate(handWritten(own, mapEntry("a", data))); });
        EXPECT_EQ(error.diagnostics(), "Invalid encoding of certificate map");
    }
    // An entry that runs past its string makes the certificate's encoding invalid.
    const SSHError cut = errorOf([&] { readCertificate(handWritten(own, Bytes{0, 0, 0, 1, 'a', 0, 0})); });
    // After the name a, two bytes stand where a four-byte length is needed. The map's own string
    // ends there, so more input could not complete it, and the reader throws instead of returning
    // the empty result it gives for a truncated blob.
    EXPECT_EQ(cut.type(), Kind::invalidSSHMessage);
    EXPECT_EQ(cut.diagnostics(), "invalid encoding of certified key");
}

} // namespace
