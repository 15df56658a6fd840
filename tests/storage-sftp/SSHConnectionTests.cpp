/*
 * Opens SSH connections to real sshd processes and to plain loopback listeners, and checks both
 * the sign-ins that work and the error each failure raises. UserKey prepares a key at a server,
 * openPinned connects while expecting that server's own host key, and handshakeFailureOf turns an
 * expected handshake error into a value to inspect. Tests that read the server's log note its size
 * first and search only from there, so that older lines cannot satisfy them. The last two tests
 * need no sshd.
 */
#include "storage-sftp/SSHConnection.hpp"


#include <gtest/gtest.h>

#include "KeyTools.hpp"
#include "LoopbackListener.hpp"
#include "VornhaleSSH/net/ClientBootstrap.hpp"
#include "storage-sftp/SFTPErrorTranslator.hpp"
#include "storage-sftp/UserPrivateKey.hpp"
#include "support/SshdServer.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::SshdServer;
using vornhale::testing::TempDir;
namespace vt = vornhale::testing;
namespace fs = std::filesystem;

namespace {

// Passed to every server that should offer SFTP. One test leaves it out, so that signing in works
// but the subsystem is refused.
const std::string sftpSubsystem = "Subsystem sftp /usr/lib/openssh/sftp-server";

ssh::SSHPublicKey publicKeyFile(const fs::path& file) {
    return ssh::SSHPublicKey::fromOpenSSH(vt::firstTwoFields(vt::readText(file)));
}

SSHEndpoint endpointOf(int port) { return SSHEndpoint{"127.0.0.1", port}; }

// A user key made by ssh-keygen and authorized at the server.
struct UserKey {
    TempDir dir{"vornhale-userkey"};
    // One key file can give more than one offer: an RSA key gives two, which differ in the
    // signature hash.
    std::vector<ssh::SSHPrivateKey> offers;
    // With `authorize` false the key is valid but unknown to the server, which is how a refused
    // key is tested.
    UserKey(const SshdServer& sshd, const std::string& arguments, bool authorize = true) {
        const auto file = dir / "id";
        const std::string line = vt::newPublicKey(file, "-N '' " + arguments);
        if (authorize) sshd.authorizeKey(sshd.keyUser(), line);
        offers = UserPrivateKey::read(vt::readText(file), std::nullopt).offers;
    }
};

std::shared_ptr<SSHConnection> openPinned(const SshdServer& sshd, const SSHCredentials& credentials,
                                          const SSHConnectionLimits& limits = {}) {
    // The server has ECDSA and RSA host keys too, so opening succeeds only if the handshake ends
    // with the server presenting its ed25519 key, the one pinned here.
    return SSHConnection::open(endpointOf(sshd.port()), credentials,
                               HostKeyPolicy::pin(publicKeyFile(sshd.hostKey("ed25519").string() + ".pub")), limits);
}

// The handshake error an opening raises; fails the test when it raises another or none.
SSHHandshakeError handshakeFailureOf(const std::function<void()>& open) {
    try {
        open();
    } catch (const SSHHandshakeError& e) {
        // The copy lets the caller look at the kind and the presented key after the exception
        // itself is gone.
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
        // There is no handshake error to return, so the exception goes on and ends the test. The
        // throw after an unexpected success does the same.
        throw;
    }
    ADD_FAILURE() << "the connection opened";
    throw std::runtime_error("opened");
}

TEST(SSHConnectionServer, EveryKeyTypeSignsInAndStartsSFTP) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd({sftpSubsystem});
    for (const std::string arguments : {"-t ed25519", "-t ecdsa -b 256", "-t ecdsa -b 384", "-t ecdsa -b 521",
                                        "-t rsa -b 2048"}) {
        SCOPED_TRACE(arguments);
        // Taken again for each key type. The server and its log are shared by the whole loop, so
        // with a single offset the first key's "Accepted publickey" line would satisfy the later
        // passes.
        const auto from = sshd.log().size();
        UserKey key(sshd, arguments);
        auto connection = openPinned(sshd, SSHCredentials{sshd.keyUser(), key.offers, std::nullopt});
        EXPECT_TRUE(sshd.waitForLog("Accepted publickey for " + sshd.keyUser(), from));
        // An answer to stat shows that the SFTP session works, which the accepted key alone would
        // not.
        EXPECT_EQ(connection->session()->stat(".").permissions.has_value(), true);
    }
}

TEST(SSHConnectionServer, APasswordSignsIn) {
    VORNHALE_REQUIRE_SSHD();
    if (!SshdServer::hasTestUser()) GTEST_SKIP() << "password users need root";
    SshdServer sshd({sftpSubsystem, "PasswordAuthentication yes"});
    const auto from = sshd.log().size();
    // The key list is empty, so only the password can have signed in.
    auto connection = openPinned(sshd, SSHCredentials{SshdServer::testUser, {}, sshd.testPassword()});
    EXPECT_TRUE(sshd.waitForLog(std::string("Accepted password for ") + SshdServer::testUser, from));
    EXPECT_NO_THROW(connection->session()->stat("."));
}

TEST(SSHConnectionServer, AnRSAKeyRefusedAsSHA512SignsInAsSHA256) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd({sftpSubsystem, "PubkeyAcceptedAlgorithms rsa-sha2-256"});
    UserKey key(sshd, "-t rsa -b 2048");
    // Both offers come from the one RSA file. Without the second there would be nothing left to
    // try after the server refuses SHA-512.
    ASSERT_EQ(key.offers.size(), 2u);
    const auto from = sshd.log().size();
    auto connection = openPinned(sshd, SSHCredentials{sshd.keyUser(), key.offers, std::nullopt});
    EXPECT_TRUE(sshd.waitForLog("Accepted publickey for " + sshd.keyUser(), from));
    // Shows that the SHA-512 offer was really made and turned down first. The accepted line alone
    // would also appear if only SHA-256 had been tried.
    EXPECT_NE(sshd.log().find("rsa-sha2-512 not in PubkeyAcceptedAlgorithms", from), std::string::npos);
}

TEST(SSHConnectionServer, PartialSuccessLeadsOnToThePassword) {
    VORNHALE_REQUIRE_SSHD();
    if (!SshdServer::hasTestUser()) GTEST_SKIP() << "password users need root";
    // The server demands both methods in this order, so a correct key yields only a partial
    // success and the client must go on to the password instead of taking that reply as a refusal.
    SshdServer sshd({sftpSubsystem, "PasswordAuthentication yes", "AuthenticationMethods publickey,password"});
    // UserKey authorizes the key for keyUser(), while the sign-in below uses testUser, so this
    // test relies on both naming the same account.
    UserKey key(sshd, "-t ed25519");
    const auto from = sshd.log().size();
    auto connection = openPinned(sshd, SSHCredentials{SshdServer::testUser, key.offers, sshd.testPassword()});
    EXPECT_TRUE(sshd.waitForLog("Partial publickey for " + std::string(SshdServer::testUser), from));
    EXPECT_TRUE(sshd.waitForLog(std::string("Accepted password for ") + SshdServer::testUser, from));
}

TEST(SSHConnectionServer, AnotherHostKeyIsRefusedBeforeAnySignIn) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd({sftpSubsystem});
    UserKey key(sshd, "-t ed25519");
    TempDir other("vornhale-otherhost");
    // A valid key of the same type as the server's, so the pin can fail only because the key
    // differs, not because of its type.
    vt::newPublicKey(other / "host", "-N '' -t ed25519");
    const auto from = sshd.log().size();
    auto error = handshakeFailureOf([&] {
        SSHConnection::open(endpointOf(sshd.port()), SSHCredentials{sshd.keyUser(), key.offers, std::nullopt},
                            HostKeyPolicy::pin(publicKeyFile(other / "host.pub")));
    });
    ASSERT_EQ(error.kind(), SSHHandshakeError::Kind::hostKeyMismatch);
    // The error carries the key the server showed, not the one that was pinned.
    EXPECT_EQ(*error.presentedKey(), publicKeyFile(sshd.hostKey("ed25519").string() + ".pub"));
    // Waits for the end of the connection to be logged before looking for something absent;
    // searching sooner could pass merely because the server had not written the line yet. The
    // wait's own result is not checked.
    sshd.waitForLog("Connection closed", from);
    // No sign-in request was logged, so the host key is checked before the user name or a key is
    // sent.
    EXPECT_EQ(sshd.log().find("userauth-request", from), std::string::npos);
}

TEST(SSHConnectionServer, CaptureReportsTheKeyWithSshKeygensFingerprint) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd({sftpSubsystem});
    const auto from = sshd.log().size();
    // Capturing always ends in an exception, even when all goes well: the key is the result and is
    // carried by the error. Empty credentials are enough because no sign-in is reached.
    auto error = handshakeFailureOf(
        [&] { SSHConnection::open(endpointOf(sshd.port()), SSHCredentials{}, HostKeyPolicy::capture()); });
    ASSERT_EQ(error.kind(), SSHHandshakeError::Kind::hostKeyCaptured);
    // Whichever key the server chose, ssh-keygen reads the same fingerprint from its file.
    std::string file;
    for (const std::string kind : {"ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa"})
        if (publicKeyFile(sshd.hostKey(kind).string() + ".pub") == *error.presentedKey())
            file = sshd.hostKey(kind).string() + ".pub";
    // An empty name means the presented key matched none of the server's key files.
    ASSERT_FALSE(file.empty());
    const auto listed = vt::tool("ssh-keygen -l -E sha256 -f " + vt::shellQuote(file));
    // ssh-keygen prints the fingerprint as a field between spaces, so searching with the spaces
    // compares the whole field and not just a part of a longer one.
    EXPECT_NE(listed.find(" " + error.presentedKey()->fingerprint() + " "), std::string::npos) << listed;
    sshd.waitForLog("Connection closed", from);
    EXPECT_EQ(sshd.log().find("userauth-request", from), std::string::npos);
}

TEST(SSHConnectionServer, ARefusedSignInExplainsItselfAndNeverShowsThePassword) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd({sftpSubsystem, "PasswordAuthentication yes"});
    UserKey unknown(sshd, "-t ed25519", false);
    const std::string user = sshd.keyUser();
    // An unusual text that differs from the user name and the messages, so that finding it in an
    // error or in the log means the password was written there.
    const std::string wrongPassword = "Wr0ng-" + sshd.testPassword().substr(0, 8) + "-pass";
    struct Case {
        std::vector<ssh::SSHPrivateKey> keys;
        std::optional<std::string> password;
        std::string explanation;
    };
    // The explanation depends on what was offered: a key alone, a key and a password, or a
    // password alone. With both, it must name both and not just the last one tried.
    const std::vector<Case> cases = {
        {unknown.offers, std::nullopt, "The server rejected the private key for " + user + "."},
        {unknown.offers, wrongPassword, "The server rejected both the private key and the password for " + user + "."},
        {{}, wrongPassword, "The server rejected the password for " + user + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.explanation);
        const auto from = sshd.log().size();
        auto error = handshakeFailureOf([&] { openPinned(sshd, SSHCredentials{user, c.keys, c.password}); });
        EXPECT_EQ(error.kind(), SSHHandshakeError::Kind::authenticationFailed);
        EXPECT_EQ(std::string(error.what()), c.explanation);
        EXPECT_EQ(std::string(error.what()).find(wrongPassword), std::string::npos);
        // The translator must keep the explanation word for word and only give it the code
        // `unauthorized`.
        const SFTPErrorTranslator translator{endpointOf(sshd.port()), std::nullopt};
        try {
            // translate returns an exception_ptr, which can be examined only by throwing it.
            // Anything other than a ProviderError leaves this block and fails the test.
            std::rethrow_exception(translator.translate(std::make_exception_ptr(error)));
        } catch (const ProviderError& translated) {
            EXPECT_EQ(translated.code(), ProviderError::Code::unauthorized);
            EXPECT_EQ(std::string(translated.what()), c.explanation);
        }
        sshd.waitForLog("Connection closed", from);
        EXPECT_EQ(sshd.log().find(wrongPassword), std::string::npos);
    }
}

TEST(SSHConnectionServer, AServerWithoutSFTPRefusesTheSubsystem) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd;
    UserKey key(sshd, "-t ed25519");
    // The key is authorized, so signing in succeeds and the failure comes afterwards as a session
    // error. That is why handshakeFailureOf is not used here: it would report this as another
    // error.
    try {
        openPinned(sshd, SSHCredentials{sshd.keyUser(), key.offers, std::nullopt});
        ADD_FAILURE() << "opened";
    } catch (const SFTPSessionError& e) {
        EXPECT_EQ(e.kind(), SFTPSessionError::Kind::protocolViolation);
        EXPECT_EQ(e.text().value_or(""), "The server does not offer SFTP for this account.");
    }
}


TEST(SSHConnectionFailure, ASilentServerTimesOutAsAHandshakeFailure) {
    vt::LoopbackListener silent;
    SSHConnectionLimits limits;
    // Connecting works but no SSH greeting ever comes, so only this limit ends the attempt. 300 ms
    // keeps the test short.
    limits.handshake = std::chrono::milliseconds(300);
    auto error = handshakeFailureOf([&] {
        SSHConnection::open(endpointOf(silent.port()), SSHCredentials{"me", {}, std::nullopt}, HostKeyPolicy::capture(),
                            limits);
    });
    EXPECT_EQ(error.kind(), SSHHandshakeError::Kind::timedOut);
}

TEST(SSHConnectionFailure, AClosedPortRaisesTheConnectFailure) {
    int port;
    {
        // The listener lives only in this block. It yields a port number that was just in use and
        // that nothing listens on once the block ends.
        vt::LoopbackListener closed;
        port = closed.port();
    }
    try {
        SSHConnection::open(endpointOf(port), SSHCredentials{}, HostKeyPolicy::capture());
        ADD_FAILURE() << "opened";
    } catch (const net::ConnectError& e) {
        ASSERT_FALSE(e.attempts().empty());
        // The system's own error must survive in the list of attempts, so that a refused
        // connection can be told from other connect failures.
        EXPECT_EQ(e.attempts().back().error, ECONNREFUSED);
    }
}

} // namespace
