/*
 * Signs a client in to a real sshd over loopback and checks both sides' account of the outcome. A
 * test starts an SshdServer, prepares keys, a banner or a password, and passes a delegate to
 * signIn, which does the key exchange by hand and then drives the authentication machine message
 * by message. What comes back is a SignIn, which the tests compare with what sshd wrote to its
 * log. The serializer, the parser and the machine all keep state for the connection, so the steps
 * in signIn have to stay in protocol order.
 */
#include "VornhaleSSH/UserAuthenticationStateMachine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SSHTestKeys.hpp"
#include "UserAuthenticationTestDelegates.hpp"
#include "VornhaleSSH/EllipticCurveKeyExchange.hpp"
#include "VornhaleSSH/SSHKeyExchangeNegotiation.hpp"
#include "VornhaleSSH/SSHPacketParser.hpp"
#include "VornhaleSSH/SSHPacketSerializer.hpp"
#include "VornhaleSSH/SimplePasswordDelegate.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"
#include "support/SshdConnection.hpp"
#include "support/SshdServer.hpp"

using namespace vornhale::ssh;
using namespace vornhale::ssh::testing;
using vornhale::testing::SshdServer;
using Machine = UserAuthenticationStateMachine;
using Offer = SSHUserAuthenticationOffer;

namespace {

// The connection to sshd, a message at a time.
class Socket {
public:
    explicit Socket(int port) : connection_(port) {}

    void write(SSHPacketSerializer& serializer, const SSHMessage& message) {
        ByteBuffer out;
        serializer.serialize(message, out);
        connection_.send(out.readableCopy());
    }
    // Asks the parser first and touches the socket only when it holds no whole packet. One receive
    // may bring several packets or part of one; whatever is left over stays in the parser for the
    // next call.
    SSHMessage read(SSHPacketParser& parser) {
        for (;;) {
            if (auto m = parser.nextPacket()) return *m;
            std::uint8_t chunk[16384];
            const auto n = connection_.receive(chunk);
            ByteBuffer received{std::span<const std::uint8_t>(chunk, n)};
            parser.append(received);
        }
    }

private:
    vornhale::testing::SshdConnection connection_;
};

// What one sign-in came to. When signIn returns, exactly one of succeeded, gaveUp and disconnect
// is set, because any of them ends its loop.
struct SignIn {
    bool succeeded = false;
    bool gaveUp = false;  // the delegate had nothing more to offer
    std::optional<SSHMessage::DisconnectMessage> disconnect;
    // In order of arrival, including the partial successes that sshd reports as failures.
    std::vector<SSHMessage::UserAuthFailureMessage> failures;
    std::vector<SSHUserAuthBannerEvent> banners;
    // Counts authentication requests only; the service request before them is not included.
    int requestsSent = 0;
    std::optional<Machine::State> state;
};

// Key exchange with one fixed choice of algorithms, then our client machine: its futures'
// requests are written to sshd and sshd's answers fed back, until success, a disconnect or
// a delegate that gives up.
SignIn signIn(const SshdServer& sshd, std::shared_ptr<SSHClientUserAuthenticationDelegate> delegate) {
    Socket socket(sshd.port());
    SSHPacketSerializer serializer;
    SSHPacketParser parser(false, 131072 + 1024);
    // Used twice, as the first line sent and again in the exchange bytes below. The two must be
    // identical, or our exchange hash would differ from the one sshd signs.
    const std::string ourVersion = "SSH-2.0-Brackenline_1.0";
    SSHMessage::KeyExchangeMessage ours;
    ByteBuffer cookie;
    writeSSHPaddingBytes(cookie, 16);
    ours.cookie = cookie;
    // One name per list, so negotiation either lands on exactly these algorithms or finds nothing
    // in common. AES-GCM authenticates its own packets, but the MAC lists are still fields of the
    // message.
    ours.keyExchangeAlgorithms = {"curve25519-sha256"};
    ours.serverHostKeyAlgorithms = {"ssh-ed25519"};
    ours.encryptionAlgorithmsClientToServer = ours.encryptionAlgorithmsServerToClient = {"aes256-gcm@openssh.com"};
    ours.macAlgorithmsClientToServer = ours.macAlgorithmsServerToClient = {"hmac-sha2-256"};
    ours.compressionAlgorithmsClientToServer = ours.compressionAlgorithmsServerToClient = {"none"};
    socket.write(serializer, SSHMessage::Version{ourVersion});
    socket.write(serializer, ours);

    // std::get throws if sshd sends anything else here, a disconnect for instance, and that fails
    // the test on the spot.
    const auto version = std::get<SSHMessage::Version>(socket.read(parser)).text;
    const auto theirs = std::get<SSHMessage::KeyExchangeMessage>(socket.read(parser));
    const auto negotiated = SSHKeyExchangeNegotiation::negotiate(ours, theirs, bundledTransportProtectionSchemes());
    // The start of what the exchange hash covers, in its fixed order: client version, server
    // version, client KEXINIT, server KEXINIT. Any swap would make sshd's signature fail to
    // verify.
    ByteBuffer exchangeBytes;
    writeSSHString(exchangeBytes, std::string_view(ourVersion));
    writeSSHString(exchangeBytes, std::string_view(version));
    appendKeyExchangeInits(exchangeBytes, ours, theirs);
    EllipticCurveKeyExchange exchange(ECDHCurve::curve25519, SSHRole::client, std::nullopt);
    socket.write(serializer, SSHMessage::KeyExchangeECDHInitMessage{exchange.makeClientPublicKey()});
    const auto reply = std::get<SSHMessage::KeyExchangeECDHReplyMessage>(socket.read(parser));
    const auto& scheme = *negotiated.negotiatedProtection;
    const auto keys = exchange.acceptServerReply(reply, exchangeBytes, scheme.expectedKeySizes);
    // One protection object serves both directions, so the parser and the serializer share it.
    std::shared_ptr<SSHTransportProtection> protection = scheme.make(keys.keys);
    if (!std::holds_alternative<SSHMessage::NewKeys>(socket.read(parser))) throw std::runtime_error("no NEWKEYS");
    // Has to happen between sshd's NEWKEYS and the next read: everything sshd sends after that
    // message is encrypted, including bytes the parser may already hold.
    parser.installInboundProtection(protection);
    // Our own NEWKEYS still goes out unprotected, so it is written before the serializer gets the
    // keys. From the service request on, everything is encrypted.
    socket.write(serializer, SSHMessage::NewKeys{});
    serializer.installOutboundProtection(protection);

    // sendNext runs this loop by hand before it waits for the machine's next request.
    vornhale::net::EmbeddedEventLoop loop;
    // The session ID is part of what a user key signs, so the machine needs the one from this very
    // key exchange; with another, sshd would refuse each signature.
    Machine machine(SSHConnectionRole::client(SSHClientConfiguration(delegate, std::make_shared<AcceptingHostKeyDelegate>())),
                    loop, keys.sessionID);
    SSHMessage::ServiceRequestMessage service{"ssh-userauth"};
    machine.sendServiceRequest(service);
    socket.write(serializer, service);

    SignIn result;
    // There are two ways to have nothing to send. An empty next means the machine asks for no
    // request now, and reading goes on; an empty result from the wait means the delegate has no
    // more offers, which ends the sign-in.
    const auto sendNext = [&](const std::optional<Machine::NextRequest>& next) {
        if (!next) return;
        loop.run();
        auto request = next->wait();
        if (!request) {
            result.gaveUp = true;
            return;
        }
        // The machine hears of the request before it is written, so it is already expecting an
        // answer when one is read.
        machine.sendUserAuthRequest(*request);
        socket.write(serializer, *request);
        ++result.requestsSent;
    };
    // Giving up must end the loop, since sshd owes no answer to a request that was never sent and
    // the next read would wait for one. Message kinds without a branch below are passed over.
    while (!result.succeeded && !result.disconnect && !result.gaveUp) {
        auto message = socket.read(parser);
        if (const auto* accept = std::get_if<SSHMessage::ServiceAcceptMessage>(&message)) {
            sendNext(machine.receiveServiceAccept(*accept));
        } else if (const auto* failure = std::get_if<SSHMessage::UserAuthFailureMessage>(&message)) {
            result.failures.push_back(*failure);
            sendNext(machine.receiveUserAuthFailure(*failure));
        } else if (const auto* banner = std::get_if<SSHMessage::UserAuthBannerMessage>(&message)) {
            // A banner answers no request, so it is recorded without sending anything; the reply
            // to the pending request is still to come.
            result.banners.push_back(machine.receiveUserAuthBanner(*banner));
        } else if (std::holds_alternative<SSHMessage::UserAuthSuccess>(message)) {
            machine.receiveUserAuthSuccess();
            result.succeeded = true;
        } else if (const auto* disconnect = std::get_if<SSHMessage::DisconnectMessage>(&message)) {
            result.disconnect = *disconnect;
        }
    }
    result.state = machine.state();
    return result;
}

// A key made here, authorised for the key user.
struct UserKey {
    SSHPrivateKey key;
    // The key type as sshd's log spells it. All three curves are logged as plain ECDSA, while
    // certificates add a -CERT suffix.
    std::string name;
};

void authorize(const SshdServer& sshd, const SSHPrivateKey& key) { sshd.authorizeKey(sshd.keyUser(), key.publicKey().openSSHText()); }

Offer keyOffer(const SshdServer& sshd, const SSHPrivateKey& key) { return Offer(sshd.keyUser(), "ssh-connection", Offer::PrivateKey(key)); }

// Returns the concrete type rather than the interface, so that a test can look at asked
// afterwards.
std::shared_ptr<ScriptedClientDelegate> offering(std::vector<Offer> offers) {
    return std::make_shared<ScriptedClientDelegate>(std::move(offers));
}

// "<verb> <method> for <user>" after `from` (sshd says "Accepted", "Partial" or "Failed"), with
// the key type sshd names when given.
bool logged(const SshdServer& sshd, const std::string& verbAndMethod, std::size_t from, const std::string& keyType = "") {
    const std::string line = verbAndMethod + " for " + sshd.keyUser() + " from 127.0.0.1";
    // sshd writes its log in its own time, so the line may not be there yet when the client is
    // already done.
    if (!sshd.waitForLog(line, from)) return false;
    if (keyType.empty()) return true;
    auto log = sshd.log();
    auto at = log.find(line, from);
    auto end = log.find('\n', at);
    // Looks only within the matched line, which ends like "ssh2: ED25519 SHA256:...". The space
    // after the type matters: without it, ED25519 would also match a line that says ED25519-CERT.
    return log.substr(at, end - at).find("ssh2: " + keyType + " ") != std::string::npos;
}

TEST(SshdUserAuthentication, TheClientSignsInWithEveryPlainKeyKind) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd;
    const std::vector<UserKey> keys = {{SSHPrivateKey::generateEd25519(), "ED25519"},
                                       {SSHPrivateKey::generateECDSA(ECDSACurve::p256), "ECDSA"},
                                       {SSHPrivateKey::generateECDSA(ECDSACurve::p384), "ECDSA"},
                                       {SSHPrivateKey::generateECDSA(ECDSACurve::p521), "ECDSA"}};
    for (const auto& [key, type] : keys) {
        SCOPED_TRACE(key.publicKey().keyPrefix());
        authorize(sshd, key);
        // The server is shared by all four keys, so the search has to start after the earlier
        // sign-ins. Otherwise the P-384 key could pass on the line left by the P-256 one.
        auto from = sshd.log().size();
        auto result = signIn(sshd, offering({keyOffer(sshd, key)}));
        EXPECT_TRUE(result.succeeded);
        // The first request must already carry the key. A client that opened with a "none" request
        // to learn the methods would collect a failure here.
        EXPECT_TRUE(result.failures.empty());
        EXPECT_EQ(result.state, Machine::State(Machine::AuthenticationSucceeded{}));
        EXPECT_TRUE(logged(sshd, "Accepted publickey", from, type));
    }
}

TEST(SshdUserAuthentication, AnRSAKeyIsOfferedWithSHA512ThenSHA256) {
    VORNHALE_REQUIRE_SSHD();
    TempDir dir("vornhale-rsa-user");
    const auto der = rsaPKCS1DER(keygen(dir, {"rsa", 3072, "rsa3072"}));
    // The same RSA key twice, differing only in the hash it signs with. The public half is shared,
    // so authorising one of them below covers both.
    const auto sha512 = SSHPrivateKey::rsa(der, SSHRSASignatureAlgorithm::sha512);
    const auto sha256 = SSHPrivateKey::rsa(der, SSHRSASignatureAlgorithm::sha256);
    for (const char* accepting : {"rsa-sha2-512", "rsa-sha2-256"}) {
        SCOPED_TRACE(accepting);
        SshdServer sshd({std::string("PubkeyAcceptedAlgorithms ") + accepting});
        authorize(sshd, sha512);
        auto from = sshd.log().size();
        auto result = signIn(sshd, offering({keyOffer(sshd, sha512), keyOffer(sshd, sha256)}));
        EXPECT_TRUE(result.succeeded);
        // The SHA-512 offer passes where it may; otherwise the SHA-256 one follows it.
        const bool second = std::string(accepting) == "rsa-sha2-256";
        // With rsa-sha2-512 accepted, the first offer passes: one request, no failure. With
        // rsa-sha2-256 only, the first is refused and the second passes: two requests, one
        // failure.
        EXPECT_EQ(result.requestsSent, second ? 2 : 1);
        EXPECT_EQ(result.failures.size(), second ? 1u : 0u);
        EXPECT_TRUE(logged(sshd, "Accepted publickey", from, "RSA"));
    }
}

TEST(SshdUserAuthentication, UserCertificatesOfTheTrustedCASignIn) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd;
    TempDir dir("vornhale-user-cert");
    const std::vector<UserKey> keys = {{SSHPrivateKey::generateEd25519(), "ED25519-CERT"},
                                       {SSHPrivateKey::generateECDSA(ECDSACurve::p256), "ECDSA-CERT"}};
    for (const auto& [key, type] : keys) {
        SCOPED_TRACE(type);
        const auto publicFile = dir / (type + ".pub");
        vornhale::testing::writeText(publicFile, key.publicKey().openSSHText() + "\n");
        const auto certificate = SSHPublicKey::fromOpenSSH(sshd.certifyUserKey(publicFile, sshd.keyUser()));
        // std::get throws if the text parsed as a plain key. The reference points into
        // certificate, which therefore has to outlive the sign-in.
        const auto& certified = std::get<SSHCertifiedPublicKey>(certificate.backingKey);
        auto from = sshd.log().size();
        // Not in authorized keys: only the CA vouches for it.
        auto result = signIn(sshd, offering({Offer(sshd.keyUser(), "ssh-connection", Offer::PrivateKey(key, certified))}));
        EXPECT_TRUE(result.succeeded);
        // The -CERT type proves that sshd accepted the certificate and not the bare key inside it.
        EXPECT_TRUE(logged(sshd, "Accepted publickey", from, type));
    }
}

TEST(SshdUserAuthentication, AWrongKeyThenTheRightOneSignsIn) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd;
    const auto right = SSHPrivateKey::generateEd25519();
    authorize(sshd, right);
    auto result = signIn(sshd, offering({keyOffer(sshd, SSHPrivateKey::generateEd25519()), keyOffer(sshd, right)}));
    EXPECT_TRUE(result.succeeded);
    ASSERT_EQ(result.failures.size(), 1u);
    // Tells a refused key from one that was accepted as the first of several steps.
    EXPECT_FALSE(result.failures[0].partialSuccess);
    EXPECT_NE(std::find(result.failures[0].authentications.begin(), result.failures[0].authentications.end(), "publickey"),
              result.failures[0].authentications.end());
}

TEST(SshdUserAuthentication, ADelegateThatRunsOutSendsNothingMore) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd;
    // Authorises a key the client never offers, so sshd has a list to check and finds no match in
    // it.
    authorize(sshd, SSHPrivateKey::generateEd25519());
    auto delegate = offering({keyOffer(sshd, SSHPrivateKey::generateEd25519())});
    auto result = signIn(sshd, delegate);
    EXPECT_TRUE(result.gaveUp);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.requestsSent, 1);
    // Asked once for the first request and once more after the failure, when the script is empty.
    EXPECT_EQ(delegate->asked.size(), 2u);
    // sendNext returned before sendUserAuthRequest, so the machine is still waiting for a request
    // and has not failed.
    EXPECT_EQ(result.state, Machine::State(Machine::AwaitingNextRequest{0}));
}

TEST(SshdUserAuthentication, TooManyWrongKeysBringSshdsDisconnect) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd({"MaxAuthTries 2"});
    authorize(sshd, SSHPrivateKey::generateEd25519());
    std::vector<Offer> wrong;
    // Three keys against a limit of two tries. With a single one the client would run out of
    // offers before sshd lost patience.
    for (int i = 0; i < 3; ++i) wrong.push_back(keyOffer(sshd, SSHPrivateKey::generateEd25519()));
    auto result = signIn(sshd, offering(wrong));
    ASSERT_TRUE(result.disconnect);
    EXPECT_NE(result.disconnect->description.find("Too many authentication failures"), std::string::npos)
        << result.disconnect->description;
    EXPECT_FALSE(result.succeeded);
    // Only an upper bound, since it is sshd that decides after which try to hang up; three is all
    // the delegate holds.
    EXPECT_LE(result.requestsSent, 3);
}

TEST(SshdUserAuthentication, TheBannerFileReachesTheClientAsAnEvent) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd;
    // Two lines with a final newline, to show that line breaks arrive unchanged.
    const std::string text = "Vornhale test server.\nAuthorised use only.\n";
    sshd.setBanner(text);
    const auto key = SSHPrivateKey::generateEd25519();
    authorize(sshd, key);
    auto result = signIn(sshd, offering({keyOffer(sshd, key)}));
    EXPECT_TRUE(result.succeeded);
    ASSERT_EQ(result.banners.size(), 1u);
    EXPECT_EQ(result.banners[0].message, text);
}

// Asked for on top of sshd by the tests that sign in with a password. The key tests use keyUser()
// and do without it.
#define VORNHALE_REQUIRE_TEST_USER() \
    VORNHALE_REQUIRE_PEER(SshdServer::hasTestUser(), "root, for sshd's test user in its own mount namespace")

// Every text the sign-in left: sshd's log and the descriptions of what crossed.
void expectNoPassword(const SshdServer& sshd, const SignIn& result) {
    const auto& password = sshd.testPassword();
    // Compares positions, not texts, so a failing check prints a number and not the password.
    EXPECT_EQ(sshd.log().find(password), std::string::npos) << "sshd's log shows the password";
    for (const auto& failure : result.failures)
        EXPECT_EQ(describe(SSHMessage(failure)).find(password), std::string::npos);
}

TEST(SshdUserAuthentication, APasswordSignsIn) {
    VORNHALE_REQUIRE_SSHD();
    VORNHALE_REQUIRE_TEST_USER();
    SshdServer sshd;
    auto from = sshd.log().size();
    auto result = signIn(sshd, std::make_shared<SimplePasswordDelegate>(SshdServer::testUser, sshd.testPassword()));
    EXPECT_TRUE(result.succeeded);
    // logged looks for keyUser(), while the sign-in used testUser, so this relies on both being
    // the same account when the test user exists.
    EXPECT_TRUE(logged(sshd, "Accepted password", from));
    expectNoPassword(sshd, result);
    // The request message itself never describes the password.
    const SSHMessage request(SSHMessage::UserAuthRequestMessage{
        SshdServer::testUser, "ssh-connection", SSHMessage::UserAuthRequestMessage::Password{sshd.testPassword()}});
    EXPECT_EQ(describe(request).find(sshd.testPassword()), std::string::npos);
}

TEST(SshdUserAuthentication, AWrongPasswordIsOfferedOnceAndRefused) {
    VORNHALE_REQUIRE_SSHD();
    VORNHALE_REQUIRE_TEST_USER();
    SshdServer sshd;
    // The wrong password contains the right one, so the search in expectNoPassword finds a leak of
    // either.
    auto result = signIn(sshd, std::make_shared<SimplePasswordDelegate>(SshdServer::testUser, sshd.testPassword() + "x"));
    EXPECT_TRUE(result.gaveUp);
    EXPECT_EQ(result.requestsSent, 1);
    // Searching from 0 is fine because this server has seen no other sign-in.
    EXPECT_TRUE(logged(sshd, "Failed password", 0));
    EXPECT_EQ(sshd.log().find("Accepted password"), std::string::npos);
    expectNoPassword(sshd, result);
}

TEST(SshdUserAuthentication, KeyThenPasswordWhenSshdAsksForBoth) {
    VORNHALE_REQUIRE_SSHD();
    VORNHALE_REQUIRE_TEST_USER();
    SshdServer sshd({"AuthenticationMethods publickey,password"});
    const auto key = SSHPrivateKey::generateECDSA(ECDSACurve::p384);
    authorize(sshd, key);
    auto from = sshd.log().size();
    // The key comes first because AuthenticationMethods lists publickey before password, and sshd
    // insists on that order.
    auto delegate = offering({keyOffer(sshd, key), Offer(SshdServer::testUser, "ssh-connection", Offer::Password{sshd.testPassword()})});
    auto result = signIn(sshd, delegate);
    EXPECT_TRUE(result.succeeded) << sshd.log().substr(from);
    ASSERT_EQ(result.failures.size(), 1u);
    // sshd reports the accepted key as a failure with partial success set, naming only the method
    // still missing.
    EXPECT_EQ(result.failures[0], (SSHMessage::UserAuthFailureMessage{{"password"}, true}));
    EXPECT_EQ(delegate->asked.back(), SSHAvailableUserAuthenticationMethods::password);
    EXPECT_TRUE(logged(sshd, "Partial publickey", from, "ECDSA"));
    EXPECT_TRUE(logged(sshd, "Accepted password", from));
    expectNoPassword(sshd, result);
}

// The password sign-ins run again in a child with a password chosen here: nothing they print
// may show it, passing or failing.
TEST(SshdUserAuthenticationOutput, NoPasswordInThePasswordSignInsOutput) {
    VORNHALE_REQUIRE_SSHD();
    VORNHALE_REQUIRE_TEST_USER();
    const std::string password = "pw-VisibleIfLeaked-4711";
    // The path through /proc starts this same test binary again; the parent's process ID is
    // spelled out because "self" would mean the shell. The filter needs the dot right after the
    // suite name, so it does not match this suite, and the child cannot start itself over and
    // over.
    auto child = vornhale::testing::run("VORNHALE_LOG_STDERR=1 VORNHALE_SSHD_TEST_PASSWORD=" + password +
                                        " /proc/" + std::to_string(::getpid()) +
                                        "/exe --gtest_filter='SshdUserAuthentication.*Password*' 2>&1");
    EXPECT_EQ(child.output.find(password), std::string::npos);
    // Shown on failure with the password blanked, so this test cannot leak it either.
    auto shown = child.output;
    for (auto at = shown.find(password); at != std::string::npos; at = shown.find(password, at))
        shown.replace(at, password.size(), "<password>");
    EXPECT_EQ(child.exitCode, 0) << shown;
    // The exit code is also 0 when tests are skipped, so the count proves that all three ran.
    // Another test with Password in its name in that suite changes this number.
    EXPECT_NE(shown.find("[  PASSED  ] 3 tests."), std::string::npos) << shown;
}

} // namespace
