#include "storage-sftp/UserAuthenticator.hpp"

#include <gtest/gtest.h>

#include "KeyTools.hpp"
#include "VornhaleSSH/SSHUserAuthenticationOffer.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"
#include "storage-sftp/HostKeyValidator.hpp"
#include "storage-sftp/SSHConnection.hpp"
#include "storage-sftp/UserPrivateKey.hpp"
#include "support/SshdServer.hpp"

using namespace vornhale;
using vornhale::testing::SshdServer;
using vornhale::testing::TempDir;
namespace vt = vornhale::testing;
using Methods = ssh::SSHAvailableUserAuthenticationMethods;
using Offer = std::optional<ssh::SSHUserAuthenticationOffer>;

namespace {

const Methods keyAndPassword{Methods::publicKey, Methods::password};

// What one call answers: "key" with the key's type, "password", or the explanation given up with.
std::string answer(UserAuthenticator& authenticator, Methods methods) {
    net::EmbeddedEventLoop loop;
    net::Promise<Offer> promise(loop);
    authenticator.nextAuthenticationType(methods, promise);
    EXPECT_TRUE(promise.futureResult().isDone());
    try {
        auto offer = promise.futureResult().wait();
        if (!offer) return "nothing";
        if (auto* key = std::get_if<ssh::SSHUserAuthenticationOffer::PrivateKey>(&offer->offer))
        {
            // The signature's type names the algorithm the key signs in with.
            const std::uint8_t payload[] = {1, 2, 3};
            const auto signature = key->privateKey.sign(ByteBuffer(std::span<const std::uint8_t>(payload))).description();
            return "key " + signature.substr(0, signature.find_first_of(" ,:("));
        }
        if (auto* password = std::get_if<ssh::SSHUserAuthenticationOffer::Password>(&offer->offer))
            return "password " + password->password;
        return "another offer";
    } catch (const SSHHandshakeError& e) {
        EXPECT_EQ(e.kind(), SSHHandshakeError::Kind::authenticationFailed);
        return e.what();
    }
}

std::vector<ssh::SSHPrivateKey> keysOf(const std::string& arguments) {
    TempDir dir("vornhale-userkey");
    vt::newPublicKey(dir / "id", "-N '' " + arguments);
    return UserPrivateKey::read(vt::readText(dir / "id"), std::nullopt).offers;
}

TEST(UserAuthenticator, OffersFollowTheMethodsAndGiveUpWithTheirExplanation) {
    const auto rsa = keysOf("-t rsa -b 2048");
    ASSERT_EQ(rsa.size(), 2u);
    const auto ed = keysOf("-t ed25519");
    struct Step {
        Methods methods;
        std::string answer;
    };
    struct Case {
        std::string name;
        SSHCredentials credentials;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"rsa and password, all refused",
         {"me", rsa, "pw"},
         {{Methods::all, "key rsa-sha2-512"},
          {keyAndPassword, "key rsa-sha2-256"},
          {keyAndPassword, "password pw"},
          {keyAndPassword, "The server rejected both the private key and the password for me."}}},
        {"key only, server wants a password",
         {"me", ed, std::nullopt},
         {{Methods::all, "key ssh-ed25519"}, {Methods::password, "The server does not accept private keys for me: it needs a password."}}},
        {"password only, server wants a key",
         {"me", {}, "pw"},
         {{Methods::all, "password pw"}, {Methods::publicKey, "The server does not accept passwords for me: it needs a private key."}}},
        {"key only, refused",
         {"me", ed, std::nullopt},
         {{Methods::all, "key ssh-ed25519"}, {keyAndPassword, "The server rejected the private key for me."}}},
        {"key and password, server lists none of them",
         {"me", ed, "pw"},
         {{Methods::all, "key ssh-ed25519"}, {Methods(), "The server rejected the private key for me."}}},
        {"password only, refused",
         {"me", {}, "pw"},
         {{Methods::all, "password pw"}, {Methods::password, "The server rejected the password for me."}}},
        {"nothing at all",
         {"me", {}, std::nullopt},
         {{Methods::all, "The server only accepts sign-in methods that are not supported (such as keyboard-interactive)."}}},
        {"partial success after the key",
         {"me", ed, "pw"},
         {{Methods::all, "key ssh-ed25519"}, {Methods::password, "password pw"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto diagnostics = std::make_shared<Diagnostics>();
        UserAuthenticator authenticator(c.credentials, diagnostics);
        for (const auto& step : c.steps) EXPECT_EQ(answer(authenticator, step.methods), step.answer);
        const auto recorded = diagnostics->handshakeError();
        const bool gaveUp = c.steps.back().answer.rfind("The server", 0) == 0;
        ASSERT_EQ(recorded.has_value(), gaveUp);
        if (gaveUp) {
            EXPECT_EQ(std::string(recorded->what()), c.steps.back().answer);
        }
    }
}

TEST(Diagnostics, TheFirstOfEachKindStays) {
    Diagnostics diagnostics;
    diagnostics.record(SSHHandshakeError::timedOut());
    diagnostics.record(std::runtime_error("first"));
    diagnostics.record(SSHHandshakeError::authenticationFailed("later"));
    diagnostics.record(std::runtime_error("second"));
    EXPECT_EQ(diagnostics.handshakeError()->kind(), SSHHandshakeError::Kind::timedOut);
    try {
        std::rethrow_exception(diagnostics.error());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    Diagnostics other;
    other.record(std::runtime_error("closing"));
    other.record(SSHHandshakeError::timedOut());
    EXPECT_TRUE(other.handshakeError().has_value());
    EXPECT_TRUE(other.error() != nullptr);
}

TEST(HostKeyValidator, OnlyThePinnedKeyPasses) {
    TempDir dir("vornhale-hostkeys");
    const auto ed = ssh::SSHPublicKey::fromOpenSSH(vt::newPublicKey(dir / "ed", "-N '' -t ed25519"));
    const auto ecdsa = ssh::SSHPublicKey::fromOpenSSH(vt::newPublicKey(dir / "ec", "-N '' -t ecdsa -b 256"));
    net::EmbeddedEventLoop loop;
    auto check = [&](const HostKeyPolicy& policy, const ssh::SSHPublicKey& presented, Diagnostics& diagnostics) {
        HostKeyValidator validator(policy, std::shared_ptr<Diagnostics>(&diagnostics, [](Diagnostics*) {}));
        net::Promise<void> promise(loop);
        validator.checkHostKey(presented, promise);
        EXPECT_TRUE(promise.futureResult().isDone());
        try {
            promise.futureResult().wait();
        } catch (const SSHHandshakeError& e) {
            EXPECT_EQ(*e.presentedKey(), presented);
            EXPECT_EQ(diagnostics.handshakeError()->kind(), e.kind());
            return std::optional<SSHHandshakeError::Kind>(e.kind());
        }
        return std::optional<SSHHandshakeError::Kind>();
    };
    Diagnostics same, mismatch, captured;
    EXPECT_EQ(check(HostKeyPolicy::pin(ed), ed, same), std::nullopt);
    EXPECT_FALSE(same.handshakeError().has_value());
    EXPECT_EQ(check(HostKeyPolicy::pin(ed), ecdsa, mismatch), SSHHandshakeError::Kind::hostKeyMismatch);
    EXPECT_EQ(check(HostKeyPolicy::capture(), ed, captured), SSHHandshakeError::Kind::hostKeyCaptured);
}

// The server's own refusals, as sshd plays them.
TEST(UserAuthenticatorServer, ServersThatWantAnotherMethodSaySo) {
    VORNHALE_REQUIRE_SSHD();
    if (!SshdServer::hasTestUser()) GTEST_SKIP() << "password users need root";
    const std::string user = SshdServer::testUser;
    const auto ed = keysOf("-t ed25519");
    struct Case {
        std::vector<std::string> config;
        SSHCredentials credentials;
        std::string explanation;
    };
    const std::vector<Case> cases = {
        {{"PasswordAuthentication no"}, {user, {}, "wrong"}, "The server does not accept passwords for " + user + ": it needs a private key."},
        {{"PasswordAuthentication yes", "PubkeyAuthentication no"}, {user, ed, std::nullopt},
         "The server does not accept private keys for " + user + ": it needs a password."},
        {{"PasswordAuthentication no", "PubkeyAuthentication no", "KbdInteractiveAuthentication yes"}, {user, ed, "wrong"},
         "The server rejected the private key for " + user + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.explanation);
        SshdServer sshd(c.config);
        const auto hostKey = ssh::SSHPublicKey::fromOpenSSH(vt::firstTwoFields(vt::readText(sshd.hostKey("ed25519").string() + ".pub")));
        try {
            SSHConnection::open(SSHEndpoint{"127.0.0.1", sshd.port()}, c.credentials, HostKeyPolicy::pin(hostKey));
            ADD_FAILURE() << "opened";
        } catch (const SSHHandshakeError& e) {
            EXPECT_EQ(std::string(e.what()), c.explanation);
        }
    }
}

} // namespace
