/*
 * Checks the SSH user authentication state machine in its client and server roles. Some tests wire
 * two machines together with Wire and let a whole sign-in run, while others drive one machine by
 * hand or use bring to put it into a chosen state. A receive operation hands back a future or a
 * message, and the matching send operation then has to be called on the same machine to move its
 * state on. Wrong messages from the peer are expected to throw SSHError and leave the state alone,
 * and sends out of turn are expected to end the process.
 */
#include "VornhaleSSH/UserAuthenticationStateMachine.hpp"

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "UserAuthenticationTestDelegates.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"
#include "VornhaleSSH/net/EventLoopGroup.hpp"

using namespace vornhale::ssh;
using namespace vornhale::ssh::testing;
using vornhale::net::EmbeddedEventLoop;
using vornhale::net::EventLoopGroup;
using Machine = UserAuthenticationStateMachine;
using Methods = SSHAvailableUserAuthenticationMethods;
using Offer = SSHUserAuthenticationOffer;
using Request = SSHMessage::UserAuthRequestMessage;
using Outcome = SSHUserAuthenticationOutcome;

namespace {

// Shared by the password offers, the password requests and the rule that accepts them. The
// violation test also searches error descriptions for this text, so it must stay distinctive
// enough not to turn up in one by chance.
const std::string secret = "correct horse battery staple";

// Returns the same bytes on each call. A key offer is signed over the session identifier, so a
// client, a server and a hand-built request have to agree on it for the signature to verify.
ByteBuffer sessionID() { return ByteBuffer(std::string_view("a session identifier of the first exchange")); }

SSHConnectionRole clientRole(std::shared_ptr<SSHClientUserAuthenticationDelegate> delegate) {
    return SSHConnectionRole::client(SSHClientConfiguration(std::move(delegate), std::make_shared<AcceptingHostKeyDelegate>()));
}

// Generates a new host key on each call. Passing nullopt for maxAttempts leaves the limit unset,
// and the machine then reports 1024 as its maximum.
SSHServerConfiguration serverConfiguration(std::shared_ptr<SSHServerUserAuthenticationDelegate> delegate,
                                           std::optional<std::int64_t> maxAttempts = std::nullopt,
                                           std::optional<SSHServerConfiguration::UserAuthBanner> banner = std::nullopt) {
    SSHServerConfiguration configuration({SSHPrivateKey::generateEd25519()}, std::move(delegate), nullptr, std::move(banner));
    configuration.maxAuthAttempts = maxAttempts;
    return configuration;
}

// Reads a future that should already be settled, so a forgotten loop.run() is reported as a test
// failure at this check. It uses EXPECT_TRUE because the ASSERT macros return without a value and
// cannot be used in a function that returns T.
template <typename T> T valueOf(const vornhale::net::Future<T>& future) {
    EXPECT_TRUE(future.isDone());
    return future.wait();
}

// A client and a server machine wired through their operations, as two connections' state
// machines would drive them: every message passes the sender's send operation and then the
// receiver's receive operation.
struct Wire {
    // Members are built in declaration order, and the later ones need the earlier: the
    // configuration takes the server delegate, and both machines take the loop. Destruction runs
    // the other way, so the loop outlives the machines.
    EmbeddedEventLoop loop;
    std::shared_ptr<ScriptedClientDelegate> clientDelegate;
    std::shared_ptr<RuledServerDelegate> serverDelegate;
    SSHServerConfiguration configuration;
    Machine client;
    Machine server;
    // Both logs keep the order of sending. Index 0 of toServer is the service request and index 0
    // of toClient is the service accept, so the first answer to an authentication request is
    // toClient[1].
    std::vector<SSHMessage> toServer;
    std::vector<SSHMessage> toClient;
    std::vector<SSHUserAuthBannerEvent> banners;

    Wire(std::vector<Offer> offers, RuledServerDelegate::Rule rule, std::optional<std::int64_t> maxAttempts = std::nullopt,
         std::optional<SSHServerConfiguration::UserAuthBanner> banner = std::nullopt)
        : clientDelegate(std::make_shared<ScriptedClientDelegate>(std::move(offers))),
          serverDelegate(std::make_shared<RuledServerDelegate>(std::move(rule))),
          configuration(serverConfiguration(serverDelegate, maxAttempts, std::move(banner))),
          client(clientRole(clientDelegate), loop, sessionID()),
          server(SSHConnectionRole::server(configuration), loop, sessionID()) {}

    // Performs the service handshake and then hands the client's first request to sendFromClient,
    // which carries the exchange to its end. A failed ASSERT here leaves this function but not the
    // test that called it, so the test's own checks still run.
    void run() {
        SSHMessage::ServiceRequestMessage request{"ssh-userauth"};
        client.sendServiceRequest(request);
        toServer.emplace_back(request);
        auto accept = server.receiveServiceRequest(request);
        ASSERT_TRUE(accept);
        server.sendServiceAccept(*accept);
        toClient.emplace_back(*accept);
        sendFromClient(client.receiveServiceAccept(*accept));
    }

    // Takes one client request to the server and passes the decision to answer, which calls back
    // here after a failure. The two functions recurse until the client has no offer left, the
    // server accepts, or the server disconnects, so the depth grows with the number of offers.
    void sendFromClient(const std::optional<Machine::NextRequest>& next) {
        ASSERT_TRUE(next);
        // Continuations queued on the embedded loop do not run by themselves, so the loop is run
        // before the future is read.
        loop.run();
        auto message = valueOf(*next);
        // An empty value means the client delegate had nothing to offer. No message is logged and
        // the recursion ends here.
        if (!message) return;
        client.sendUserAuthRequest(*message);
        toServer.emplace_back(*message);
        auto response = server.receiveUserAuthRequest(*message);
        ASSERT_TRUE(response);
        loop.run();
        answer(valueOf(*response));
    }

    // Expands one response into the messages that go on the wire and delivers them in order. A
    // disconnect matches none of the branches: it is logged in toClient and the exchange stops,
    // with no send operation called on the server for it.
    void answer(const SSHUserAuthenticationResponseMessage& response) {
        for (const auto& message : response.messages(configuration.banner)) {
            toClient.push_back(message);
            if (const auto* banner = std::get_if<SSHMessage::UserAuthBannerMessage>(&message)) {
                // The banner comes before the success in the list, and it has to, because a client
                // that has already succeeded refuses a banner as sent at the wrong time.
                server.sendUserAuthBanner(*banner);
                banners.push_back(client.receiveUserAuthBanner(*banner));
            } else if (std::holds_alternative<SSHMessage::UserAuthSuccess>(message)) {
                server.sendUserAuthSuccess();
                client.receiveUserAuthSuccess();
            } else if (const auto* failure = std::get_if<SSHMessage::UserAuthFailureMessage>(&message)) {
                // The server records its failure before the client reacts, because the next line
                // recurses and brings the client's following request to this same server before it
                // returns.
                server.sendUserAuthFailure(*failure);
                sendFromClient(client.receiveUserAuthFailure(*failure));
            }
        }
    }
};

Offer keyOffer(const SSHPrivateKey& key) { return Offer("alice", "ssh-connection", Offer::PrivateKey(key)); }
Offer passwordOffer() { return Offer("alice", "ssh-connection", Offer::Password{secret}); }

TEST(UserAuthenticationStateMachine, ClientAndServerSignInWithAKeyAfterAWrongOne) {
    const auto right = SSHPrivateKey::generateEd25519();
    const auto wrong = SSHPrivateKey::generateECDSA(ECDSACurve::p384);
    // The rule compares public keys, so the P-384 key offered first fails and the Ed25519 key
    // offered second succeeds. A request that carries no public key gives a null pointer from
    // get_if and counts as a failure too.
    Wire wire({keyOffer(wrong), keyOffer(right)}, [&](const SSHUserAuthenticationRequest& r) {
        const auto* key = std::get_if<SSHUserAuthenticationRequest::PublicKey>(&r.request);
        return key && key->publicKey == right.publicKey() ? Outcome::success() : Outcome::failure();
    });
    wire.run();
    EXPECT_EQ(wire.client.state(), Machine::State(Machine::AuthenticationSucceeded{}));
    EXPECT_EQ(wire.server.state(), Machine::State(Machine::AuthenticationSucceeded{}));
    ASSERT_EQ(wire.serverDelegate->requests.size(), 2u);
    EXPECT_EQ(wire.serverDelegate->requests[0].username, "alice");
    // The first refusal names every method; the client is asked with all of them again.
    EXPECT_EQ(wire.clientDelegate->asked, (std::vector<Methods>{Methods::all, Methods::all}));
    // toClient[0] is the service accept, so index 1 holds the refusal of the wrong key. The false
    // flag says that the refused request was not a partial success.
    EXPECT_EQ(std::get<SSHMessage::UserAuthFailureMessage>(wire.toClient[1]),
              (SSHMessage::UserAuthFailureMessage{{"password", "publickey", "hostbased"}, false}));
    EXPECT_TRUE(wire.banners.empty());
}

TEST(UserAuthenticationStateMachine, TheServerDecidesTwoRequestsAndDisconnectsTheThird) {
    std::vector<Offer> offers;
    for (int i = 0; i < 3; ++i) offers.push_back(keyOffer(SSHPrivateKey::generateEd25519()));
    // With a limit of 2, the first two keys reach the delegate and are refused. The third request
    // is answered with the disconnect without consulting the delegate, which is why the delegate
    // has seen two requests although the client sent three.
    Wire wire(offers, [](const SSHUserAuthenticationRequest&) { return Outcome::failure(); }, 2);
    wire.run();
    EXPECT_EQ(wire.serverDelegate->requests.size(), 2u);
    ASSERT_EQ(wire.toClient.size(), 4u);  // accept, two failures, the disconnect
    EXPECT_EQ(std::get<SSHMessage::DisconnectMessage>(wire.toClient.back()),
              (SSHMessage::DisconnectMessage{11, "Too many authentication failures", ""}));
    // The machine enters the failed state while receiving the request over the limit, since Wire
    // calls no send operation for a disconnect.
    EXPECT_EQ(wire.server.state(), Machine::State(Machine::AuthenticationFailed{}));
    // Later requests, and service requests, are ignored.
    EXPECT_FALSE(wire.server.receiveUserAuthRequest(std::get<Request>(wire.toServer.back())));
    EXPECT_FALSE(wire.server.receiveServiceRequest({"ssh-userauth"}));
    EXPECT_EQ(wire.server.state(), Machine::State(Machine::AuthenticationFailed{}));
}

// Drives a server machine to awaiting requests, with `attempts` requests decided already.
Machine acceptingServer(EmbeddedEventLoop& loop, std::shared_ptr<RuledServerDelegate> delegate,
                        std::optional<std::int64_t> maxAttempts = std::nullopt) {
    Machine server(SSHConnectionRole::server(serverConfiguration(std::move(delegate), maxAttempts)), loop, sessionID());
    // Receiving the service request does not open the server for authentication by itself. The
    // accept it returns must also be passed to sendServiceAccept, and until then a user auth
    // request is refused as a protocol violation.
    server.sendServiceAccept(*server.receiveServiceRequest({"ssh-userauth"}));
    return server;
}

Request passwordRequest(const std::string& user = "alice") { return Request{user, "ssh-connection", Request::Password{secret}}; }

TEST(UserAuthenticationStateMachine, ServerLimitsCountEveryRequest) {
    EmbeddedEventLoop loop;
    auto deny = std::make_shared<RuledServerDelegate>([](const SSHUserAuthenticationRequest&) { return Outcome::failure(); });
    // Covers a limit of zero, a small limit and no limit. With 0 the inner loop does not run and
    // the very first request is disconnected; with 5 the sixth is; with none, 1024 requests are
    // refused normally and the 1025th is disconnected.
    for (std::optional<std::int64_t> limit : {std::optional<std::int64_t>(0), std::optional<std::int64_t>(5),
                                              std::optional<std::int64_t>()}) {
        SCOPED_TRACE(limit ? std::to_string(*limit) : "none");
        auto server = acceptingServer(loop, deny, limit);
        EXPECT_EQ(server.maxAuthAttempts(), limit.value_or(1024));
        for (std::int64_t i = 0; i < server.maxAuthAttempts(); ++i) {
            // There is no loop.run() before this read, so the test also expects the answer to be
            // ready as soon as receiveUserAuthRequest returns when the delegate decides at once.
            auto answer = valueOf(*server.receiveUserAuthRequest(passwordRequest()));
            server.sendUserAuthFailure(std::get<SSHMessage::UserAuthFailureMessage>(answer.value));
        }
        // The number in the state is the count of requests received so far. It has now reached the
        // limit, yet the server still waits for another request: it is the next one that brings
        // the disconnect.
        EXPECT_EQ(server.state(), Machine::State(Machine::AwaitingNextRequest{server.maxAuthAttempts()}));
        auto last = valueOf(*server.receiveUserAuthRequest(passwordRequest()));
        EXPECT_EQ(std::get<SSHMessage::DisconnectMessage>(last.value).reason, 11u);
    }
}

TEST(UserAuthenticationStateMachine, TwoRequestsOutArePendingUntilBothAreAnswered) {
    EmbeddedEventLoop loop;
    // Built without a rule, this delegate leaves its decisions open in held, so the test can
    // choose when and in which order they are made.
    auto holding = std::make_shared<RuledServerDelegate>();
    auto server = acceptingServer(loop, holding);
    auto first = *server.receiveUserAuthRequest(passwordRequest());
    auto second = *server.receiveUserAuthRequest(passwordRequest("bob"));
    // The first number counts the requests received and the second those still unanswered. The
    // state goes from {2, 2} to {2, 1} after the first failure is sent, and then to
    // AwaitingNextRequest{2} after the second.
    EXPECT_EQ(server.state(), Machine::State(Machine::AwaitingResponses{2, 2}));
    ASSERT_EQ(holding->held.size(), 2u);
    EXPECT_FALSE(first.isDone());

    holding->held[0].succeed(Outcome::failure());
    // Completing the promise is not enough to settle the machine's future. The continuation that
    // turns the outcome into a message runs on the loop.
    loop.run();
    server.sendUserAuthFailure(std::get<SSHMessage::UserAuthFailureMessage>(valueOf(first).value));
    EXPECT_EQ(server.state(), Machine::State(Machine::AwaitingResponses{2, 1}));
    holding->held[1].succeed(Outcome::partialSuccess(Methods::publicKey));
    loop.run();
    auto answer = std::get<SSHMessage::UserAuthFailureMessage>(valueOf(second).value);
    EXPECT_EQ(answer, (SSHMessage::UserAuthFailureMessage{{"publickey"}, true}));
    server.sendUserAuthFailure(answer);
    EXPECT_EQ(server.state(), Machine::State(Machine::AwaitingNextRequest{2}));
}

TEST(UserAuthenticationStateMachine, AQueryIsToldTheKeyWouldDoWithoutAskingTheDelegate) {
    EmbeddedEventLoop loop;
    // The rule would accept anything, so if the query were passed to the delegate by mistake, it
    // would show both in the recorded requests and in an answer other than the PK_OK message.
    auto delegate = std::make_shared<RuledServerDelegate>([](const SSHUserAuthenticationRequest&) { return Outcome::success(); });
    auto server = acceptingServer(loop, delegate);
    const auto key = SSHPrivateKey::generateEd25519().publicKey();
    // The empty second field of Known is the signature. Without one, the request asks whether the
    // key would be acceptable and does not try to sign in.
    auto answer = valueOf(*server.receiveUserAuthRequest(
        Request{"alice", "ssh-connection", Request::PublicKey{Request::Known{key, std::nullopt}}}));
    EXPECT_EQ(answer, SSHUserAuthenticationResponseMessage(SSHMessage::UserAuthPKOKMessage{key}));
    EXPECT_TRUE(delegate->requests.empty());
    // The answer is ready but the request still counts as pending. The send operation is what
    // lowers the count, so a caller that skipped sendUserAuthPKOK would leave the machine waiting.
    EXPECT_EQ(server.state(), Machine::State(Machine::AwaitingResponses{1, 1}));
    server.sendUserAuthPKOK(std::get<SSHMessage::UserAuthPKOKMessage>(answer.value));
    EXPECT_EQ(server.state(), Machine::State(Machine::AwaitingNextRequest{1}));
}

TEST(UserAuthenticationStateMachine, BadSignaturesAndUnknownKeysAreRefusedWithoutTheDelegate) {
    EmbeddedEventLoop loop;
    // The delegate supports two methods, and the refusals below list exactly those two, without
    // hostbased. The rule accepts everything, so a refusal can only come from the machine itself.
    auto delegate = std::make_shared<RuledServerDelegate>([](const SSHUserAuthenticationRequest&) { return Outcome::success(); },
                                                          Methods{Methods::publicKey, Methods::password});
    auto server = acceptingServer(loop, delegate);
    const auto key = SSHPrivateKey::generateEd25519();
    // Signed over another session's data.
    auto foreign = makeUserAuthRequestMessage(keyOffer(key), ByteBuffer(std::string_view("another session")));
    const std::vector<Request> refused = {foreign, Request{"alice", "ssh-connection", Request::PublicKey{Request::Unknown{}}}};
    for (const auto& request : refused) {
        auto answer = valueOf(*server.receiveUserAuthRequest(request));
        EXPECT_EQ(answer, SSHUserAuthenticationResponseMessage(
                              SSHMessage::UserAuthFailureMessage{{"password", "publickey"}, false}));
        server.sendUserAuthFailure(std::get<SSHMessage::UserAuthFailureMessage>(answer.value));
    }
    EXPECT_TRUE(delegate->requests.empty());
    // Signed over this session's, it reaches the delegate with the key.
    auto answer = valueOf(*server.receiveUserAuthRequest(makeUserAuthRequestMessage(keyOffer(key), sessionID())));
    EXPECT_TRUE(answer.isSuccess());
    ASSERT_EQ(delegate->requests.size(), 1u);
    EXPECT_EQ(delegate->requests[0].request, SSHUserAuthenticationRequest::Request(SSHUserAuthenticationRequest::PublicKey{key.publicKey()}));
}

TEST(UserAuthenticationStateMachine, BannerAndSuccessLeaveInOneMultiMessage) {
    Wire wire({passwordOffer()}, [](const SSHUserAuthenticationRequest& r) {
        const auto* password = std::get_if<SSHUserAuthenticationRequest::Password>(&r.request);
        return password && password->password == secret ? Outcome::success() : Outcome::failure();
    }, std::nullopt, SSHServerConfiguration::UserAuthBanner{"Authorised use only.\n", "en"});
    wire.run();
    EXPECT_EQ(wire.banners, (std::vector<SSHUserAuthBannerEvent>{{"Authorised use only.\n", "en"}}));
    EXPECT_EQ(wire.client.state(), Machine::State(Machine::AuthenticationSucceeded{}));
    const SSHUserAuthenticationResponseMessage success(SSHUserAuthenticationResponseMessage::Success{});
    // The banner is supplied when the response is expanded and is not part of the response, so the
    // same success gives two messages with a banner and one without.
    auto both = success.messages(wire.configuration.banner);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], SSHMessage(SSHMessage::UserAuthBannerMessage{"Authorised use only.\n", "en"}));
    EXPECT_EQ(both[1], SSHMessage(SSHMessage::UserAuthSuccess{}));
    EXPECT_EQ(success.messages(std::nullopt).size(), 1u);
    // A refusal never carries the banner.
    const SSHUserAuthenticationResponseMessage refusal(Outcome::failure(), Methods::all);
    EXPECT_EQ(refusal.messages(wire.configuration.banner).size(), 1u);
}

TEST(UserAuthenticationStateMachine, PartialSuccessLeadsTheClientToTheRemainingMethod) {
    const auto key = SSHPrivateKey::generateECDSA(ECDSACurve::p256);
    // The key earns a partial success that leaves password as the remaining method. The client is
    // then asked with just that method, sends the password offer and succeeds.
    Wire wire({keyOffer(key), passwordOffer()}, [](const SSHUserAuthenticationRequest& r) {
        if (std::holds_alternative<SSHUserAuthenticationRequest::PublicKey>(r.request))
            return Outcome::partialSuccess(Methods::password);
        return Outcome::success();
    }, std::nullopt, SSHServerConfiguration::UserAuthBanner{"hello", ""});
    wire.run();
    EXPECT_EQ(wire.toClient[1], SSHMessage(SSHMessage::UserAuthFailureMessage{{"password"}, true}));
    EXPECT_EQ(wire.clientDelegate->asked, (std::vector<Methods>{Methods::all, Methods::password}));
    EXPECT_EQ(wire.client.state(), Machine::State(Machine::AuthenticationSucceeded{}));
    // Only the success brought the banner.
    EXPECT_EQ(wire.banners.size(), 1u);
    // The full log to the client is accept, partial failure, banner, success, so the banner sits
    // at index 2.
    EXPECT_TRUE(std::holds_alternative<SSHMessage::UserAuthBannerMessage>(wire.toClient[2]));
}

TEST(UserAuthenticationStateMachine, AClientWithNothingToOfferSendsNothingAndStays) {
    // The service handshake still completes and the client still returns a future, but its value
    // is empty. The state therefore counts zero requests, and a failure arriving now answers
    // nothing the client has sent.
    Wire wire({}, [](const SSHUserAuthenticationRequest&) { return Outcome::success(); });
    wire.run();
    EXPECT_EQ(wire.toServer.size(), 1u);  // the service request alone
    EXPECT_EQ(wire.client.state(), Machine::State(Machine::AwaitingNextRequest{0}));
    // A try block is used so that the error text can be inspected. ADD_FAILURE records a failure
    // without throwing, so the handler cannot hide a message that was wrongly accepted.
    try {
        wire.client.receiveUserAuthFailure({{"password"}, false});
        ADD_FAILURE() << "accepted";
    } catch (const SSHError& e) {
        EXPECT_NE(e.description().find("unsolicited auth failure message"), std::string::npos);
    }
}

TEST(UserAuthenticationStateMachine, AClientListedOnlyUnknownMethodsAsksWithTheEmptySet) {
    EmbeddedEventLoop loop;
    auto delegate = std::make_shared<ScriptedClientDelegate>(std::vector<Offer>{passwordOffer()});
    Machine client(clientRole(delegate), loop, sessionID());
    client.sendServiceRequest({"ssh-userauth"});
    auto first = valueOf(*client.receiveServiceAccept({"ssh-userauth"}));
    client.sendUserAuthRequest(*first);
    // The listed name maps to no known method, but the client does not treat that as an error. It
    // still asks its delegate, with an empty set, and gets no offer because the single scripted
    // one has already been sent.
    auto next = valueOf(*client.receiveUserAuthFailure({{"keyboard-interactive"}, false}));
    EXPECT_FALSE(next);
    EXPECT_EQ(delegate->asked.back(), Methods());
}

class FailingClientDelegate final : public SSHClientUserAuthenticationDelegate {
public:
    void nextAuthenticationType(Methods, vornhale::net::Promise<std::optional<Offer>> promise) override {
        // The error type has nothing to do with delegates failing. It merely has to be
        // recognisable, so the test can tell that this very error came through the machine's
        // future.
        promise.fail(SSHError(SSHError::ErrorType::invalidUserAuthSignature));
    }
};

TEST(UserAuthenticationStateMachine, ADelegatesFailureFailsTheFuture) {
    EmbeddedEventLoop loop;
    Machine client(clientRole(std::make_shared<FailingClientDelegate>()), loop, sessionID());
    client.sendServiceRequest({"ssh-userauth"});
    auto next = *client.receiveServiceAccept({"ssh-userauth"});
    try {
        next.wait();
        ADD_FAILURE() << "succeeded";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.type(), SSHError::ErrorType::invalidUserAuthSignature);
    }
}

// A delegate completing its promise from another thread: the continuation runs on the loop.
class LateClientDelegate final : public SSHClientUserAuthenticationDelegate {
public:
    void nextAuthenticationType(Methods, vornhale::net::Promise<std::optional<Offer>> promise) override {
        // The lambda keeps its own copy of the promise, because the parameter is gone once this
        // function returns and the thread may still be running. Assigning to the member keeps the
        // thread joinable from the test.
        worker = std::jthread([promise] { promise.succeed(passwordOffer()); });
    }
    std::jthread worker;
};

TEST(UserAuthenticationStateMachine, AnOfferMadeLaterOnAnotherThreadBecomesTheRequestOnTheLoop) {
    EventLoopGroup group(1);
    auto& loop = group.next();
    auto delegate = std::make_shared<LateClientDelegate>();
    Machine client(clientRole(delegate), loop, sessionID());
    // The machine is driven on its own loop thread. The submitted function returns the client's
    // future, so the wait here ends when the handshake calls are done, not when the offer arrives.
    // By then the delegate has stored its worker thread.
    auto next = loop.submit([&] {
                        client.sendServiceRequest({"ssh-userauth"});
                        return *client.receiveServiceAccept({"ssh-userauth"});
                    }).wait();
    // next.wait() may return before the callback below has run, so the result comes back through a
    // promise. The get() further down blocks until it is set, which also keeps this local alive
    // for the callback that refers to it.
    std::promise<bool> onLoop;
    next.whenComplete([&](const auto&) { onLoop.set_value(loop.inEventLoop()); });
    auto message = next.wait();
    delegate->worker.join();
    EXPECT_TRUE(onLoop.get_future().get());
    ASSERT_TRUE(message);
    EXPECT_EQ(std::get<Request::Password>(message->method).password, secret);
}

// Every violation: the machine of the role, brought to the state, and the message that it refuses.
enum class At { idle, awaitingServiceAcceptance, awaitingNextRequest, awaitingResponses, succeeded, failed };

struct Built {
    EmbeddedEventLoop loop;
    std::optional<Machine> machine;
    std::shared_ptr<RuledServerDelegate> server;
    // A future never completed keeps itself alive, so the held decisions are made at the end.
    ~Built() {
        // The pointer is null for clients. The destructor body runs before the members are
        // destroyed, so the machine and the loop still exist while the promises are completed.
        if (server)
            for (const auto& promise : server->held) promise.succeed(Outcome::failure());
    }
};

// Walks a new machine through the ordinary calls and returns as soon as the wanted state is
// reached. Pass a Built that holds no machine yet. For a client, asking for failed would run on to
// the success at the end.
void bring(Built& built, bool client, At at) {
    const auto key = SSHPrivateKey::generateEd25519();
    if (client) {
        // With no offer the client comes to rest waiting for its next request. The later states
        // need the key offer, because the result of the service accept is dereferenced below to
        // send the first request.
        auto delegate = std::make_shared<ScriptedClientDelegate>(
            at == At::awaitingNextRequest ? std::vector<Offer>{} : std::vector<Offer>{keyOffer(key)});
        built.machine.emplace(clientRole(delegate), built.loop, sessionID());
        auto& m = *built.machine;
        if (at == At::idle) return;
        m.sendServiceRequest({"ssh-userauth"});
        if (at == At::awaitingServiceAcceptance) return;
        auto next = m.receiveServiceAccept({"ssh-userauth"})->wait();
        if (at == At::awaitingNextRequest) return;
        m.sendUserAuthRequest(*next);
        if (at == At::awaitingResponses) return;
        m.receiveUserAuthSuccess();
        return;
    }
    // An empty rule keeps the decision open, so the server stays with a response outstanding. For
    // the other states the rule accepts, which the final sendUserAuthSuccess relies on.
    auto delegate = std::make_shared<RuledServerDelegate>(
        at == At::awaitingResponses ? RuledServerDelegate::Rule()
                                    : [](const SSHUserAuthenticationRequest&) { return Outcome::success(); });
    built.server = delegate;
    // A limit of 0 makes the first request exceed the maximum, so receiving it is enough to put
    // the server into the failed state. For the others 5 leaves room for the one request sent
    // here.
    built.machine.emplace(SSHConnectionRole::server(serverConfiguration(delegate, at == At::failed ? 0 : 5)), built.loop,
                          sessionID());
    auto& m = *built.machine;
    if (at == At::idle) return;
    auto accept = m.receiveServiceRequest({"ssh-userauth"});
    if (at == At::awaitingServiceAcceptance) return;
    m.sendServiceAccept(*accept);
    if (at == At::awaitingNextRequest) return;
    m.receiveUserAuthRequest(passwordRequest());
    if (at == At::awaitingResponses || at == At::failed) return;
    m.sendUserAuthSuccess();
}

using Action = std::function<void(Machine&)>;
// The actions name no role, so the same one can be tried on a client and on a server. Their return
// values are dropped, as the tests look at the exception and the state.
const Action serviceRequest = [](Machine& m) { m.receiveServiceRequest({"ssh-userauth"}); };
const Action otherServiceRequest = [](Machine& m) { m.receiveServiceRequest({"ssh-agent"}); };
const Action serviceAccept = [](Machine& m) { m.receiveServiceAccept({"ssh-userauth"}); };
const Action otherServiceAccept = [](Machine& m) { m.receiveServiceAccept({"ssh-agent"}); };
const Action failure = [](Machine& m) { m.receiveUserAuthFailure({{"password"}, false}); };
const Action success = [](Machine& m) { m.receiveUserAuthSuccess(); };
const Action banner = [](Machine& m) { m.receiveUserAuthBanner({"hello", ""}); };
const Action request = [](Machine& m) { m.receiveUserAuthRequest(passwordRequest()); };
const Action otherServiceUserAuthRequest = [](Machine& m) {
    m.receiveUserAuthRequest(Request{"alice", "ssh-agent", Request::Password{secret}});
};

// One row of the table: the role and state to set up, the action to try and the text expected in
// the error. The text is compared as a prefix, so a row may stop after the colon where the rest
// depends on the state.
struct Violation {
    bool client;
    At at;
    const char* what;
    Action action;
    std::string text;
};

TEST(UserAuthenticationStateMachine, EveryViolationIsRefusedWithItsTextAndChangesNothing) {
    // The rows for ssh-agent show the order of the checks. Even a client, which may not receive
    // user auth requests at all, reports the unsupported service first and not the wrong
    // direction.
    const std::vector<Violation> violations = {
        {true, At::idle, "accept", serviceAccept, "unsolicited service accept message: serviceAccept"},
        {true, At::awaitingServiceAcceptance, "other accept", otherServiceAccept, "unexpected service accept: serviceAccept"},
        {true, At::awaitingNextRequest, "accept", serviceAccept, "unsolicited service accept message: "},
        {true, At::awaitingResponses, "accept", serviceAccept, "unsolicited service accept message: "},
        {true, At::idle, "failure", failure, "server sent user auth failure unprompted"},
        {true, At::awaitingServiceAcceptance, "failure", failure, "server sent user auth failure unprompted"},
        {true, At::awaitingNextRequest, "failure", failure, "unsolicited auth failure message"},
        {true, At::idle, "success", success, "unsolicited auth success message"},
        {true, At::awaitingServiceAcceptance, "success", success, "unsolicited auth success message"},
        {true, At::awaitingNextRequest, "success", success, "unsolicited auth success message"},
        {true, At::idle, "banner", banner, "server sent user auth banner at the wrong time"},
        {true, At::succeeded, "banner", banner, "server sent user auth banner at the wrong time"},
        {true, At::awaitingNextRequest, "service request", serviceRequest, "server sent service request: serviceRequest"},
        {true, At::awaitingNextRequest, "request", request, "server sent user auth request"},
        {true, At::awaitingNextRequest, "request for another service", otherServiceUserAuthRequest,
         "requested unsupported service: ssh-agent"},
        {false, At::idle, "other service request", otherServiceRequest, "unexpected service request: serviceRequest"},
        {false, At::awaitingServiceAcceptance, "service request", serviceRequest, "unexpected state for service request: "},
        {false, At::awaitingNextRequest, "service request", serviceRequest, "unexpected state for service request: "},
        {false, At::awaitingResponses, "service request", serviceRequest, "unexpected state for service request: "},
        {false, At::idle, "request", request, "user auth request before service accepted"},
        {false, At::awaitingServiceAcceptance, "request", request, "user auth request before service accepted"},
        {false, At::awaitingNextRequest, "request for another service", otherServiceUserAuthRequest,
         "requested unsupported service: ssh-agent"},
        {false, At::awaitingNextRequest, "accept", serviceAccept, "client sent service accept"},
        {false, At::awaitingNextRequest, "success", success, "client sent user auth success"},
        {false, At::awaitingResponses, "failure", failure, "client sent user auth failure"},
        {false, At::awaitingNextRequest, "banner", banner, "client sent user auth banner"},
    };
    for (const auto& v : violations) {
        SCOPED_TRACE(std::string(v.client ? "client " : "server ") + std::to_string(static_cast<int>(v.at)) + " " + v.what);
        Built built;
        bring(built, v.client, v.at);
        // Taken after the setup and compared after the throw, so a machine that changed its state
        // before refusing the message would be caught.
        const auto before = built.machine->state();
        try {
            v.action(*built.machine);
            ADD_FAILURE() << "accepted";
        } catch (const SSHError& e) {
            EXPECT_EQ(e.type(), SSHError::ErrorType::protocolViolation);
            const std::string prefix = "Protocol userauth violated due to ";
            // Absent diagnostics become an empty string and fail the comparison without throwing.
            // substr also stops at the end of a shorter text, so a truncated message is reported
            // as a mismatch.
            EXPECT_EQ(e.diagnostics().value_or("").substr(0, prefix.size() + v.text.size()), prefix + v.text);
            // Several of the actions carry a password request, so this makes sure that the
            // password does not leak into the error description.
            EXPECT_EQ(e.description().find(secret), std::string::npos);
        }
        EXPECT_EQ(built.machine->state(), before);
    }
}

TEST(UserAuthenticationStateMachine, MessagesAfterTheEndAreIgnored) {
    // After success or failure, late messages are dropped without an error. The banner is left out
    // because a client that has succeeded refuses it, as the violation table states.
    const std::vector<std::tuple<bool, At, Action>> ignored = {
        {true, At::succeeded, serviceAccept}, {true, At::succeeded, failure}, {true, At::succeeded, success},
        {false, At::succeeded, serviceRequest}, {false, At::succeeded, request},
        {false, At::failed, serviceRequest}, {false, At::failed, request},
    };
    for (const auto& [client, at, action] : ignored) {
        Built built;
        bring(built, client, at);
        const auto before = built.machine->state();
        EXPECT_NO_THROW(action(*built.machine));
        EXPECT_EQ(built.machine->state(), before);
    }
}

TEST(UserAuthenticationStateMachine, BannersReachTheClientInEveryStateButTheEnds) {
    // These are the states between the service request and the outcome. Idle and succeeded are
    // covered by the violation table, where the same call throws.
    for (At at : {At::awaitingServiceAcceptance, At::awaitingNextRequest, At::awaitingResponses}) {
        Built built;
        bring(built, true, at);
        EXPECT_EQ(built.machine->receiveUserAuthBanner({"notice", "de"}), (SSHUserAuthBannerEvent{"notice", "de"}));
    }
}

TEST(UserAuthenticationStateMachineDeathTest, ASendOutOfTurnStopsTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // EXPECT_DEATH matches its pattern against what the child process writes to stderr, so the log
    // has to go there for the text to be found. The variable must be set before the death
    // statements run.
    setenv("VORNHALE_LOG_STDERR", "1", 1);
    // The statement runs in a child process, so the parent survives to make the second check. This
    // client has not even asked for the service, so it has no turn to send a request.
    EXPECT_DEATH(
        {
            Built built;
            bring(built, true, At::idle);
            built.machine->sendUserAuthRequest(passwordRequest());
        },
        "out of turn");
    // The server is ready for requests but has received none, so there is nothing for a success
    // message to answer.
    EXPECT_DEATH(
        {
            Built built;
            bring(built, false, At::awaitingNextRequest);
            built.machine->sendUserAuthSuccess();
        },
        "out of turn");
}

} // namespace
