/*
 * Builds client and server configurations and checks which defaults fill omitted arguments, which
 * packet sizes the setters take and which sizes end the process. The last test wraps
 * configurations in a role and copies it: delegates sit behind shared pointers, so both copies
 * reach one object, while plain fields go their own way. A small helper supplies the host key
 * delegate, so a test using it picks only the user authentication delegate.
 */
#include "VornhaleSSH/SSHConnectionRole.hpp"

#include <gtest/gtest.h>

#include "UserAuthenticationTestDelegates.hpp"
#include "VornhaleSSH/AESGCM/AES128GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/AESGCM/AES256GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/DenyAllServerAuthDelegate.hpp"
#include "VornhaleSSH/SimplePasswordDelegate.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"

using namespace vornhale::ssh;
using namespace vornhale::ssh::testing;
using Methods = SSHAvailableUserAuthenticationMethods;

namespace {

SSHClientConfiguration clientConfiguration(std::shared_ptr<SSHClientUserAuthenticationDelegate> delegate) {
    return SSHClientConfiguration(std::move(delegate), std::make_shared<AcceptingHostKeyDelegate>());
}

TEST(SSHClientConfiguration, DefaultsFillWhatIsNotGiven) {
    const auto configuration = clientConfiguration(std::make_shared<SimplePasswordDelegate>("alice", "pw"));
    // dynamic_cast gives null both for a null pointer and for another type, so this one check
    // covers presence and type.
    EXPECT_NE(dynamic_cast<DefaultGlobalRequestDelegate*>(configuration.globalRequestDelegate.get()), nullptr);
    EXPECT_EQ(configuration.transportProtectionSchemes, bundledTransportProtectionSchemes());
    // ASSERT rather than EXPECT, because the next two lines index the vector. The order is checked
    // too: the 256 bit cipher comes first.
    ASSERT_EQ(configuration.transportProtectionSchemes.size(), 2u);
    EXPECT_EQ(configuration.transportProtectionSchemes[0]->cipherName, "aes256-gcm@openssh.com");
    EXPECT_EQ(configuration.transportProtectionSchemes[1]->cipherName, "aes128-gcm@openssh.com");
    EXPECT_FALSE(configuration.expectedHostKey);
    EXPECT_EQ(configuration.maximumPacketSize(), 131072);

    auto global = std::make_shared<DefaultGlobalRequestDelegate>();
    // An explicitly empty scheme list stays empty; the bundled schemes stand in only when the
    // argument is left out.
    const SSHClientConfiguration empty(std::make_shared<SimplePasswordDelegate>("a", "b"),
                                       std::make_shared<AcceptingHostKeyDelegate>(), global, {});
    EXPECT_TRUE(empty.transportProtectionSchemes.empty());
    EXPECT_EQ(empty.globalRequestDelegate, global);
}

TEST(SSHServerConfiguration, DefaultsFillWhatIsNotGiven) {
    SSHServerConfiguration configuration({SSHPrivateKey::generateEd25519()}, std::make_shared<DenyAllServerAuthDelegate>());
    EXPECT_FALSE(configuration.banner);
    EXPECT_FALSE(configuration.maxAuthAttempts);
    EXPECT_EQ(configuration.maximumPacketSize(), 131072);
    EXPECT_EQ(configuration.transportProtectionSchemes, bundledTransportProtectionSchemes());
    EXPECT_NE(dynamic_cast<DefaultGlobalRequestDelegate*>(configuration.globalRequestDelegate.get()), nullptr);
    // A server with no host key and a banner whose second string is empty can be built, and both
    // are kept as given.
    const SSHServerConfiguration bare({}, std::make_shared<DenyAllServerAuthDelegate>(), nullptr,
                                      SSHServerConfiguration::UserAuthBanner{"hi", ""}, {});
    EXPECT_TRUE(bare.hostKeys.empty());
    EXPECT_EQ(bare.banner, (SSHServerConfiguration::UserAuthBanner{"hi", ""}));
}

TEST(SSHClientConfiguration, TheMaximumPacketSizeTakesItsBounds) {
    auto client = clientConfiguration(std::make_shared<SimplePasswordDelegate>("alice", "pw"));
    SSHServerConfiguration server({}, std::make_shared<DenyAllServerAuthDelegate>());
    // Both ends of the accepted range and one value between them. The upper end exceeds a signed
    // 32 bit integer, hence the 64 bit type throughout.
    for (std::int64_t size : {std::int64_t{32768}, std::int64_t{4294966271}, std::int64_t{1} << 20}) {
        client.setMaximumPacketSize(size);
        server.setMaximumPacketSize(size);
        EXPECT_EQ(client.maximumPacketSize(), size);
        EXPECT_EQ(server.maximumPacketSize(), size);
    }
}

TEST(SSHConnectionRoleDeathTest, AMaximumPacketSizeOutOfRangeStopsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // EXPECT_DEATH matches its pattern against the child's stderr, so the variable is set before
    // the first child starts and is inherited by it.
    setenv("VORNHALE_LOG_STDERR", "1", 1);
    // One below the lower bound, one above the upper bound, and a negative value.
    for (std::int64_t size : {std::int64_t{32767}, std::int64_t{4294966272}, std::int64_t{-1}}) {
        SCOPED_TRACE(size);
        // The configuration is built inside the statement, so construction and setter both run in
        // the child process.
        EXPECT_DEATH(clientConfiguration(std::make_shared<SimplePasswordDelegate>("a", "b")).setMaximumPacketSize(size),
                     "maximumPacketSize");
        EXPECT_DEATH(SSHServerConfiguration({}, std::make_shared<DenyAllServerAuthDelegate>()).setMaximumPacketSize(size),
                     "maximumPacketSize");
    }
}

TEST(SSHConnectionRole, CopiesShareTheirDelegates) {
    vornhale::net::EmbeddedEventLoop loop;
    const auto original = SSHConnectionRole::client(clientConfiguration(std::make_shared<SimplePasswordDelegate>("alice", "pw")));
    auto copy = original;
    EXPECT_TRUE(copy.isClient());
    EXPECT_FALSE(copy.isServer());
    EXPECT_EQ(copy.serverConfiguration(), nullptr);
    // The one offer, made through the copy, is gone for the original too.
    vornhale::net::Promise<std::optional<SSHUserAuthenticationOffer>> first(loop);
    copy.clientConfiguration()->userAuthDelegate->nextAuthenticationType(Methods::password, first);
    // The awaited value is an optional offer, so this asks whether an offer was made: yes here, no
    // for the second promise.
    EXPECT_TRUE(first.futureResult().wait());
    vornhale::net::Promise<std::optional<SSHUserAuthenticationOffer>> second(loop);
    original.clientConfiguration()->userAuthDelegate->nextAuthenticationType(Methods::password, second);
    EXPECT_FALSE(second.futureResult().wait());
    EXPECT_EQ(original.clientConfiguration()->serverAuthDelegate, copy.clientConfiguration()->serverAuthDelegate);
    EXPECT_EQ(original.clientConfiguration()->globalRequestDelegate, copy.clientConfiguration()->globalRequestDelegate);

    // Plain fields are the copy's own.
    auto serverRole = SSHConnectionRole::server(SSHServerConfiguration({}, std::make_shared<DenyAllServerAuthDelegate>()));
    auto serverCopy = serverRole;
    // Setting 3 on the copy leaves the original's optional empty, because the role holds its
    // configuration by value.
    std::get<SSHServerConfiguration>(serverCopy).maxAuthAttempts = 3;
    EXPECT_FALSE(serverRole.serverConfiguration()->maxAuthAttempts);
    EXPECT_EQ(serverRole.serverConfiguration()->userAuthDelegate, serverCopy.serverConfiguration()->userAuthDelegate);
}

} // namespace
