/*
 * Tests the two ready-made authentication delegates, the answer built from an authentication
 * outcome, and equality and hashing of authentication requests. The delegates reply through a
 * promise, so the tests hand them one made on an embedded event loop and wait for its future. What
 * the server delegate decides is then followed on into the failure message a client would get.
 */
#include "VornhaleSSH/SimplePasswordDelegate.hpp"

#include <gtest/gtest.h>

#include "VornhaleSSH/DenyAllServerAuthDelegate.hpp"
#include "VornhaleSSH/SSHUserAuthenticationResponseMessage.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"

using namespace vornhale::ssh;
using vornhale::net::EmbeddedEventLoop;
using vornhale::net::Promise;
using Methods = SSHAvailableUserAuthenticationMethods;

namespace {

// Puts one question to the delegate with a fresh promise; an empty result means that it has
// nothing to offer. The delegate comes in by reference because it must remember between calls that
// its offer is spent.
std::optional<SSHUserAuthenticationOffer> ask(EmbeddedEventLoop& loop, SimplePasswordDelegate& delegate, Methods methods) {
    Promise<std::optional<SSHUserAuthenticationOffer>> promise(loop);
    delegate.nextAuthenticationType(methods, promise);
    return promise.futureResult().wait();
}

TEST(SimplePasswordDelegate, OffersOnceAndOnlyWhenPasswordIsListed) {
    EmbeddedEventLoop loop;
    SimplePasswordDelegate delegate("alice", "s3cret");
    // Two questions that do not list the password come first, to show that refusing them does not
    // use up the single offer.
    EXPECT_FALSE(ask(loop, delegate, Methods::publicKey));
    EXPECT_FALSE(ask(loop, delegate, Methods()));
    auto offer = ask(loop, delegate, Methods::password);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->username, "alice");
    EXPECT_EQ(std::get<SSHUserAuthenticationOffer::Password>(offer->offer).password, "s3cret");
    // Password is among the methods here, yet the offer was already handed out, so the answer is
    // empty.
    EXPECT_FALSE(ask(loop, delegate, Methods::all));
}

TEST(DenyAllServerAuthDelegate, RefusesEveryRequestNamingEveryMethod) {
    EmbeddedEventLoop loop;
    DenyAllServerAuthDelegate delegate;
    EXPECT_EQ(delegate.supportedAuthenticationMethods(), Methods::all);
    for (auto request : {SSHUserAuthenticationRequest("alice", "ssh-connection", SSHUserAuthenticationRequest::None{}),
                         SSHUserAuthenticationRequest("alice", "ssh-connection", SSHUserAuthenticationRequest::Password{"x"})}) {
        Promise<SSHUserAuthenticationOutcome> promise(loop);
        delegate.requestReceived(request, promise);
        auto outcome = promise.futureResult().wait();
        EXPECT_EQ(outcome, SSHUserAuthenticationOutcome::failure());
        // A plain failure lists what the delegate supports, here all three methods, with false for
        // partial success.
        EXPECT_EQ(SSHUserAuthenticationResponseMessage(outcome, delegate.supportedAuthenticationMethods()),
                  SSHUserAuthenticationResponseMessage(
                      SSHMessage::UserAuthFailureMessage{{"password", "publickey", "hostbased"}, false}));
    }
}

TEST(SSHUserAuthenticationResponseMessage, OutcomesBecomeAnswers) {
    const Methods supported{Methods::publicKey, Methods::password};
    EXPECT_TRUE(SSHUserAuthenticationResponseMessage(SSHUserAuthenticationOutcome::success(), supported).isSuccess());
    // A partial success brings its own list of methods, which replaces the supported ones:
    // publickey is gone from the answer.
    EXPECT_EQ(SSHUserAuthenticationResponseMessage(SSHUserAuthenticationOutcome::partialSuccess(Methods::password), supported),
              SSHUserAuthenticationResponseMessage(SSHMessage::UserAuthFailureMessage{{"password"}, true}));
    // The set was written with publicKey first, but the names come out in a fixed order with
    // password leading.
    EXPECT_EQ(SSHUserAuthenticationResponseMessage(SSHUserAuthenticationOutcome::failure(), supported),
              SSHUserAuthenticationResponseMessage(SSHMessage::UserAuthFailureMessage{{"password", "publickey"}, false}));
}

TEST(SSHUserAuthenticationRequest, EqualityAndHashingCoverNameCaseAndPayload) {
    using R = SSHUserAuthenticationRequest;
    const auto key = SSHPrivateKey::generateEd25519().publicKey();
    const R password("alice", "ssh-connection", R::Password{"s3cret"});
    // The service name differs on purpose: it takes no part in equality, so the hashes must agree
    // too.
    const R samePassword("alice", "another-service", R::Password{"s3cret"});
    EXPECT_EQ(password, samePassword);
    EXPECT_EQ(std::hash<R>{}(password), std::hash<R>{}(samePassword));
    // These differ from the password request in the user name, the payload or the kind of request.
    const std::vector<R> different = {
        R("alice", "ssh-connection", R::None{}),      R("bob", "ssh-connection", R::Password{"s3cret"}),
        R("alice", "ssh-connection", R::Password{"other"}), R("alice", "ssh-connection", R::PublicKey{key}),
        R("alice", "ssh-connection", R::HostBased{}),
    };
    for (const auto& other : different) {
        EXPECT_NE(password, other);
        EXPECT_NE(std::hash<R>{}(password), std::hash<R>{}(other));
    }
    EXPECT_EQ(R("alice", "ssh-connection", R::PublicKey{key}), R("alice", "ssh-connection", R::PublicKey{key}));
    // Neither request is given a payload, so the kind alone has to tell them apart.
    EXPECT_NE(R("alice", "ssh-connection", R::None{}), R("alice", "ssh-connection", R::HostBased{}));
}

} // namespace
