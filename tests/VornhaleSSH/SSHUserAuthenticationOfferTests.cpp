/*
 * Checks how a user authentication offer turns into the request message a client sends, for a
 * password, no credentials, a plain key, a certified key and the host-based kind. The key tests
 * build a message for one fixed session identifier, take the signature out of it and verify it
 * over signing data computed separately from the same inputs. The layout of that signing data is
 * also spelled out byte by byte, so the helper that makes it is not just compared with itself.
 */
#include "VornhaleSSH/SSHUserAuthenticationOffer.hpp"

#include <gtest/gtest.h>

#include "SSHTestKeys.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"

using namespace vornhale::ssh;
using namespace vornhale::ssh::testing;
using vornhale::Bytes;
using Offer = SSHUserAuthenticationOffer;
using Request = SSHMessage::UserAuthRequestMessage;

namespace {

// Two bytes long, so it opens the signed data as the string 0 0 0 2 'I' 'D'.
const ByteBuffer session(std::string_view("ID"));

// The message as it travels, read back.
Request throughTheWire(const Request& message) {
    ByteBuffer wire;
    writeSSHMessage(wire, message);
    return std::get<Request>(*readSSHMessage(wire));
}

TEST(SSHUserAuthenticationOffer, PasswordAndNoneBecomeRequestsForTheConnectionService) {
    // The odd service name shows that the offer's own service is not passed on: the expected
    // message still asks for ssh-connection.
    const Offer password("alice", "ssh-something-else", Offer::Password{"s3cret"});
    const auto message = makeUserAuthRequestMessage(password, session);
    EXPECT_EQ(message, (Request{"alice", "ssh-connection", Request::Password{"s3cret"}}));
    EXPECT_EQ(throughTheWire(message), message);
    EXPECT_EQ(makeUserAuthRequestMessage(Offer("bob", "ssh-connection", Offer::None{}), session),
              (Request{"bob", "ssh-connection", Request::None{}}));
}

TEST(SSHUserAuthenticationOffer, SigningDataIsLaidOutAsRFC4252Says) {
    const auto key = SSHPrivateKey::generateEd25519();
    const auto data = userAuthSigningData(session, "u", "ssh-connection", key.publicKey());
    ByteBuffer blob;
    writeSSHHostKey(blob, key.publicKey());
    // The session identifier comes first as a string, then 50, the number of the user
    // authentication request message, then the user name with length 1 and the length 14 of the
    // service name.
    Bytes expected = {0, 0, 0, 2, 'I', 'D', 50, 0, 0, 0, 1, 'u', 0, 0, 0, 14};
    for (char c : std::string("ssh-connection")) expected.push_back(static_cast<std::uint8_t>(c));
    for (std::uint8_t b : {0, 0, 0, 9}) expected.push_back(b);
    for (char c : std::string("publickey")) expected.push_back(static_cast<std::uint8_t>(c));
    // The 1 is the boolean saying that a signature is present; 11 is the length of the algorithm
    // name after it.
    for (std::uint8_t b : {1, 0, 0, 0, 11}) expected.push_back(b);
    for (char c : std::string("ssh-ed25519")) expected.push_back(static_cast<std::uint8_t>(c));
    // The key blob is two strings, the 11-byte type name and the 32-byte key: 4 + 11 + 4 + 32 =
    // 51.
    for (std::uint8_t b : {0, 0, 0, 51}) expected.push_back(b);
    const auto blobBytes = blob.readableCopy();
    ASSERT_EQ(blobBytes.size(), 51u);
    expected.insert(expected.end(), blobBytes.begin(), blobBytes.end());
    EXPECT_EQ(data.readableCopy(), expected);
}

TEST(SSHUserAuthenticationOffer, AKeyOfferIsSignedOverThisSessionsData) {
    TempDir dir("vornhale-offer");
    // Both RSA cases below share this one key, so they differ in nothing but the hash of the
    // signature.
    const auto der = rsaPKCS1DER(keygen(dir, {"rsa", 2048, "rsa2048"}));
    struct Case {
        SSHPrivateKey key;
        std::string algorithm;
    };
    const std::vector<Case> cases = {
        {SSHPrivateKey::generateEd25519(), "ssh-ed25519"},
        {SSHPrivateKey::generateECDSA(ECDSACurve::p521), "ecdsa-sha2-nistp521"},
        {SSHPrivateKey::rsa(der, SSHRSASignatureAlgorithm::sha512), "rsa-sha2-512"},
        {SSHPrivateKey::rsa(der, SSHRSASignatureAlgorithm::sha256), "rsa-sha2-256"},
    };
    for (const auto& [key, algorithm] : cases) {
        SCOPED_TRACE(algorithm);
        const auto message = makeUserAuthRequestMessage(Offer("alice", "ssh-connection", Offer::PrivateKey(key)), session);
        const auto& known = std::get<Request::Known>(std::get<Request::PublicKey>(message.method).type);
        EXPECT_EQ(known.key, key.publicKey());
        ASSERT_TRUE(known.signature);
        const auto data = userAuthSigningData(session, "alice", "ssh-connection", known.key);
        EXPECT_TRUE(known.key.isValidSignature(*known.signature, data));
        // The same signature must fail once the user name in the data differs, which shows that
        // the name is covered by it.
        EXPECT_FALSE(known.key.isValidSignature(*known.signature, userAuthSigningData(session, "mallory", "ssh-connection", known.key)));
        // The algorithm named in the signed data is the one the message names.
        auto read = data;
        // Skips to the algorithm name: the session string, the message number byte, the strings
        // for user, service and method, then the boolean byte. Reading moves the index, hence the
        // copy of data.
        readSSHString(read);
        read.moveReaderIndexForwardBy(1);
        for (int i = 0; i < 3; ++i) readSSHString(read);
        read.moveReaderIndexForwardBy(1);
        EXPECT_EQ(readSSHStringAsString(read), algorithm);
        ByteBuffer wire;
        writeSSHMessage(wire, message);
        EXPECT_NE(wire.readableString().find(algorithm), std::string::npos);
    }
}

TEST(SSHUserAuthenticationOffer, ACertifiedKeySendsTheCertificateAndSignsWithThePrivateKey) {
    TempDir dir("vornhale-offer-cert");
    const auto key = SSHPrivateKey::generateECDSA(ECDSACurve::p256);
    tool("ssh-keygen -q -t ed25519 -N '' -f " + shellQuote(dir / "ca"));
    vornhale::testing::writeText(dir / "user.pub", key.publicKey().openSSHText() + "\n");
    // ssh-keygen signs user.pub with the CA key and puts the certificate beside it as
    // user-cert.pub, the file read next.
    tool("ssh-keygen -q -s " + shellQuote(dir / "ca") + " -I id -n alice " + shellQuote(dir / "user.pub"));
    const auto certificate = SSHPublicKey::fromOpenSSH(slurp(dir / "user-cert.pub"));
    const Offer offer("alice", "ssh-connection",
                      Offer::PrivateKey(key, std::get<SSHCertifiedPublicKey>(certificate.backingKey)));
    const auto message = makeUserAuthRequestMessage(offer, session);
    const auto& known = std::get<Request::Known>(std::get<Request::PublicKey>(message.method).type);
    EXPECT_EQ(known.key, certificate);
    const auto data = userAuthSigningData(session, "alice", "ssh-connection", certificate);
    EXPECT_NE(data.readableString().find("ecdsa-sha2-nistp256-cert-v01@openssh.com"), std::string::npos);
    // The signature is checked with the plain public key, while the signed data must carry the
    // certificate and its algorithm name.
    EXPECT_TRUE(key.publicKey().isValidSignature(*known.signature, data));
    ByteBuffer wire;
    writeSSHMessage(wire, message);
    EXPECT_NE(wire.readableString().find("ecdsa-sha2-nistp256-cert-v01@openssh.com"), std::string::npos);
}

TEST(SSHUserAuthenticationOfferDeathTest, AHostBasedOfferStopsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The death test matches "Unsupported" against what the dying process writes to stderr, so the
    // variable is set before the call.
    setenv("VORNHALE_LOG_STDERR", "1", 1);
    EXPECT_DEATH(makeUserAuthRequestMessage(Offer("alice", "ssh-connection", Offer::HostBased{}), session), "Unsupported");
}

} // namespace
