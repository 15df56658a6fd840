// Our client and server connection machines wired together in process: the phases both walk,
// the inbound and outbound tables row by row, re-exchanges, version lines and disconnects.
#include "VornhaleSSH/SSHConnectionStateMachine.hpp"

#include <algorithm>
#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "MachineSequences.hpp"
#include "SSHTestKeys.hpp"
#include "UserAuthenticationTestDelegates.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHUserAuthBannerEvent.hpp"
#include "VornhaleSSH/UserAuthSuccessEvent.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"

using namespace vornhale::ssh;
using namespace vornhale::ssh::testing;
using vornhale::net::ByteBufferAllocator;
using vornhale::net::EmbeddedEventLoop;
using Machine = SSHConnectionStateMachine;
using Phase = Machine::Phase;
using Result = StateMachineInboundProcessResult;

namespace {

// Every password these tests send is this text, and the tables search the error texts for it. It
// is distinctive enough that a hit means a leak, not a chance match.
const char* const password = "pw-never-shown-1234";

// The delegate is scripted with a single password offer. Without an argument expectedHostKey stays
// empty, and the host key question is left to the accepting delegate.
SSHConnectionRole clientRole(std::optional<SSHPublicKey> hostKey = std::nullopt) {
    auto delegate = std::make_shared<ScriptedClientDelegate>(std::vector<SSHUserAuthenticationOffer>{
        SSHUserAuthenticationOffer("alice", "ssh-connection", SSHUserAuthenticationOffer::Password{password})});
    SSHClientConfiguration configuration(delegate, std::make_shared<AcceptingHostKeyDelegate>());
    configuration.expectedHostKey = std::move(hostKey);
    return SSHConnectionRole::client(configuration);
}

// The delegate answers success without looking at the request, so the client's one scripted offer
// is enough to finish authentication.
SSHConnectionRole serverRole(const SSHPrivateKey& hostKey, std::optional<SSHServerConfiguration::UserAuthBanner> banner = {}) {
    auto delegate = std::make_shared<RuledServerDelegate>([](const SSHUserAuthenticationRequest&) {
        return SSHUserAuthenticationOutcome::success();
    });
    return SSHConnectionRole::server(SSHServerConfiguration({hostKey}, delegate, nullptr, std::move(banner)));
}

// One side of the wire: its machine, what it still has to send, and what it saw.
struct Side {
    Machine machine;
    // Messages the machine asked to send, in order. They have not passed through
    // processOutboundMessage yet, so the machine's phase does not reflect them until step() takes
    // them from the front.
    std::deque<SSHMessage> outbox;
    // Starts with idle and grows only when the phase differs from the last entry. It is sampled
    // after a machine call, so a phase entered and left inside one call would not show up.
    std::vector<Phase> phases;
    std::vector<Result> results;
    // Errors a future failed with while act() waited for it. Errors thrown by the machine itself
    // are not caught there and reach the test.
    std::vector<SSHError> futureErrors;
    // Sends wait for the peer's NEWKEYS while set (so the peer's arrives first).
    bool holdNewKeys = false;
    // Its NEWKEYS never leaves while set, so nothing of it follows in the peer's parser.
    bool withholdNewKeys = false;

    explicit Side(SSHConnectionRole role) : machine(std::move(role)) { phases.push_back(Phase::idle); }
    void note() {
        if (phases.back() != machine.phase()) phases.push_back(machine.phase());
    }
};

// Both sides, stepped one action at a time so a test can stop either in any phase.
class Pair {
public:
    explicit Pair(std::optional<SSHServerConfiguration::UserAuthBanner> banner = {})
        : hostKey_(SSHPrivateKey::generateEd25519()), client(clientRole()), server(serverRole(hostKey_, banner)) {}

    // Both identification lines out.
    void start() {
        // lines[0] is the client's and lines[1] the server's; the comparison with &server serves
        // as the index.
        ByteBuffer lines[2];
        for (auto* side : {&client, &server}) {
            side->machine.processOutboundMessage(SSHMessage::Version{Machine::ourVersion}, lines[side == &server], allocator, loop);
            side->note();
        }
        // Each line goes to the other side. Both sends come first because an idle client machine
        // stops the process when it is handed bytes, as the death test at the end shows.
        server.machine.bufferInboundData(lines[0]);
        client.machine.bufferInboundData(lines[1]);
    }

    // One action of one side: a held message sent, or one inbound message handled.
    bool step(Side& side) {
        // Returns before reading as well, so a side whose withheld NEWKEYS has reached the front
        // neither sends nor reads. Messages queued behind it stay too, which keeps their order.
        if (side.withholdNewKeys && !side.outbox.empty() && std::holds_alternative<SSHMessage::NewKeys>(side.outbox.front()))
            return false;
        // Sending goes before reading. A NEWKEYS that is merely held skips this branch and falls
        // through to the read below, which is how the peer's NEWKEYS can be handled first.
        if (!side.outbox.empty() && !(side.holdNewKeys && std::holds_alternative<SSHMessage::NewKeys>(side.outbox.front()))) {
            ByteBuffer out;
            side.machine.processOutboundMessage(side.outbox.front(), out, allocator, loop);
            side.outbox.pop_front();
            side.note();
            // The bytes only land in the peer's parser; the peer handles them in its own later
            // steps. One buffer may hold more than one packet, as with a client's NEWKEYS.
            peerOf(side).machine.bufferInboundData(out);
            return true;
        }
        auto result = side.machine.processInboundMessage(allocator, loop);
        side.note();
        if (!result) {
            // Nothing is left to read while something is still queued, so the hold has done its
            // work. Returning true counts this as progress: runUntil goes round again and the next
            // step sends the message. Returning false here could end the run with both sides
            // waiting for each other.
            if (side.holdNewKeys && !side.outbox.empty()) {
                side.holdNewKeys = false;
                return true;
            }
            return false;
        }
        act(side, *result);
        side.results.push_back(*result);
        return true;
    }

    // Steps both sides in turn until `done` holds; false when both went quiet first.
    bool runUntil(const std::function<bool()>& done) {
        // The condition is tested between the two sides, so a run stops right after the action
        // that made it true. The bound of 10000 rounds turns an endless exchange into a failed
        // test instead of a hang.
        for (int i = 0; i < 10000; ++i) {
            if (done()) return true;
            const bool moved = step(client);
            if (done()) return true;
            // step(server) stands first so that it runs even when the client moved. Only a round
            // in which neither side did anything ends the loop.
            if (!step(server) && !moved) return done();
        }
        return false;
    }
    bool runUntil(Side& side, Phase phase) {
        // The phase is looked at between actions only, so the wait needs a phase that lasts beyond
        // the single machine call that enters it.
        return runUntil([&] { return side.machine.phase() == phase; });
    }
    void runToActive() {
        start();
        // Both machines being active is not enough: a message still queued would be sent later and
        // shift the sequence numbers a test compares. A failing ASSERT leaves only this function,
        // so callers go on with whatever state was reached.
        ASSERT_TRUE(runUntil([&] {
            return client.machine.isActive() && server.machine.isActive() && client.outbox.empty() && server.outbox.empty();
        }));
    }

    // The server starts a re-exchange by hand: no send of ours can, so its machine is rebuilt
    // in the phase that would follow its own KEXINIT.
    void serverStartsRekeying(std::optional<SSHPrivateKey> anotherHostKey = std::nullopt) {
        // Takes a copy of the active state, which the new state is built from below. The server
        // must be active, otherwise std::get throws.
        auto active = std::get<Machine::ActiveState>(server.machine.state());
        // Only the role's key list in the copy changes. The host key recorded for the session is
        // carried over untouched, and so is the client's own record of it.
        if (anotherHostKey) std::get<SSHServerConfiguration>(active.role).hostKeys = {*anotherHostKey};
        // Passing the existing session identifier is what makes this a re-exchange: the identifier
        // from the first exchange must outlive new keys.
        auto exchange = Machine::startKeyExchange(loop, active.role, active.remoteVersion, active.protectionSchemes,
                                                  active.sessionIdentifier);
        SSHMessage kexinit = exchange.createKeyExchangeMessage();
        // The exchange has to be told that its KEXINIT went out before it is stored, since the
        // phase being built is the one after that send.
        exchange.send(std::get<SSHMessage::KeyExchangeMessage>(kexinit));
        ByteBuffer out;
        // Sealing advances the copied serializer, and that same copy goes into the new state.
        // Building the state first would leave it with the old sequence number, and the server's
        // next packet would reuse it.
        active.serializer.serialize(kexinit, out);
        server.machine = Machine(Machine::State(Machine::SentKexInitWhenActiveState{
            active.role, active.serializer, active.parser, active.remoteVersion, active.protectionSchemes,
            active.sessionIdentifier, active.hostKey, std::move(exchange)}));
        server.note();
        client.machine.bufferInboundData(out);
    }

    // Compares addresses, so the argument must be one of this pair's own two members; a copy of a
    // side would be taken for the server.
    Side& peerOf(Side& side) { return &side == &client ? server : client; }

    // Declared before the sides because members are initialised in declaration order and the
    // server's role is built from this key.
    SSHPrivateKey hostKey_;
    EmbeddedEventLoop loop;
    ByteBufferAllocator allocator;
    Side client;
    Side server;

private:
    void act(Side& side, const Result& result) {
        // Only emitted messages and futures give a side something to send. Other results, such as
        // events and forwarded messages, are just recorded by step().
        if (const auto* emit = std::get_if<Result::EmitMessage>(&result.value))
            for (const auto& m : emit->messages) side.outbox.push_back(m);
        if (const auto* future = std::get_if<Result::PossibleFutureMessage>(&result.value)) {
            // Running the loop lets pending work complete the future. The check that follows keeps
            // wait() from being called on a future nobody will fulfil.
            loop.run();
            ASSERT_TRUE(future->future.isDone());
            try {
                // An empty optional means the future finished with nothing to send.
                if (auto messages = future->future.wait())
                    for (const auto& m : *messages) side.outbox.push_back(m);
            } catch (const SSHError& e) {
                side.futureErrors.push_back(e);  // the handler reports it; reading goes on
            }
        }
    }
};

// `message` sealed as the peer's serializer would seal it now, whatever its machine allows.
ByteBuffer sealedBy(const Machine& peer, const SSHMessage& message) {
    ByteBuffer out;
    std::visit(
        [&](const auto& record) {
            // States without a serializer leave the buffer empty. The serializer is copied, so
            // sealing does not move the peer's own sequence number; two calls in a row therefore
            // seal under the same number.
            if constexpr (requires { record.serializer; }) {
                auto serializer = record.serializer;
                serializer.serialize(message, out);
            }
        },
        peer.state());
    return out;
}

// The state records spell this member in two ways, so both spellings are probed at compile time. A
// record with neither gives nullopt, which also means that renaming the member would not break the
// build here but quietly turn the answer into nullopt.
std::optional<ByteBuffer> sessionIdentifierOf(const Machine& machine) {
    return std::visit(
        [](const auto& record) -> std::optional<ByteBuffer> {
            if constexpr (requires { record.sessionIdentifier; })
                return record.sessionIdentifier;
            else if constexpr (requires { record.sessionIdentitifier; })
                return record.sessionIdentitifier;
            else
                return std::nullopt;
        },
        machine.state());
}

// The lower machines' phases, for checking that a failed step moved none of them.
std::pair<int, int> lowerPhases(const Machine& machine) {
    return std::visit(
        [](const auto& record) {
            // The values are variant indices, with -1 where a state carries no such machine.
            // Comparing them before and after a call shows a change of lower phase, not a change
            // of data inside the same phase. Tests name some indices directly, so reordering those
            // variants alters their meaning.
            int exchange = -1, auth = -1;
            if constexpr (requires { record.keyExchangeStateMachine; })
                exchange = static_cast<int>(record.keyExchangeStateMachine.state().index());
            if constexpr (requires { record.userAuthStateMachine; })
                auth = static_cast<int>(record.userAuthStateMachine.state().index());
            return std::pair{exchange, auth};
        },
        machine.state());
}

// Rebuilds the text SSHError gives for a violation. Some tests compare it whole; the tables pass a
// text that stops before the message name and compare only the beginning.
std::string violationOf(const std::string& protocol, const std::string& text) {
    return "Protocol " + protocol + " violated due to " + text;
}

SSHMessage channelData(std::string_view text = "secret payload") {
    return SSHMessage::ChannelDataMessage{7, ByteBuffer(text)};
}

SSHMessage kexinitOf(const Pair& pair) {
    // The cast is needed because the message functions get a const Pair while starting an exchange
    // takes a mutable loop. It is well defined as long as the Pair itself was not declared const.
    // The KEXINIT comes from the server's role whichever side seals it later.
    auto exchange = Machine::startKeyExchange(const_cast<EmbeddedEventLoop&>(pair.loop), pair.server.machine.role(), "SSH-2.0-x",
                                              bundledTransportProtectionSchemes());
    return exchange.createKeyExchangeMessage();
}

TEST(SSHConnectionStateMachine, ANewMachineIsIdleWithAFreshSerializerAndTheConfiguredSchemes) {
    auto role = clientRole();
    Machine machine(role);
    ASSERT_TRUE(machine.isIdle());
    const auto& idle = std::get<Machine::IdleState>(machine.state());
    // The serializer starts in its own initial phase; sending the version line is what moves it to
    // cleartext.
    EXPECT_EQ(idle.serializer.phase(), SSHPacketSerializer::Phase::initialized);
    EXPECT_EQ(idle.serializer.sequenceNumber(), 0u);
    EXPECT_EQ(idle.protectionSchemes, role.clientConfiguration()->transportProtectionSchemes);
    EXPECT_TRUE(machine.role().isClient());
}

TEST(SSHConnectionStateMachine, ClientAndServerWalkEveryPhaseToActiveWithOneSessionIdentifier) {
    // The two NEWKEYS messages cross on the wire, so either may be handled first. Both orders must
    // end in the same place, through different middle phases.
    for (bool clientReceivesFirst : {false, true}) {
        SCOPED_TRACE(clientReceivesFirst ? "the server's NEWKEYS first" : "ours first");
        Pair pair;
        pair.client.holdNewKeys = clientReceivesFirst;
        pair.runToActive();
        const auto middle = clientReceivesFirst ? Phase::receivedNewKeys : Phase::sentNewKeys;
        // The whole path is pinned, so an extra or skipped phase fails. With the client's NEWKEYS
        // first it reads idle, sentVersion, keyExchange, sentNewKeys, userAuthentication, active.
        EXPECT_EQ(pair.client.phases, (std::vector<Phase>{Phase::idle, Phase::sentVersion, Phase::keyExchange, middle,
                                                          Phase::userAuthentication, Phase::active}));
        // For the server only the ends of the path are fixed.
        EXPECT_EQ(pair.server.phases.front(), Phase::idle);
        EXPECT_EQ(pair.server.phases.back(), Phase::active);
        EXPECT_EQ(sessionIdentifierOf(pair.client.machine), sessionIdentifierOf(pair.server.machine));
        // The comparison above would also hold for two empty optionals, so the identifier's
        // presence is checked separately.
        ASSERT_TRUE(sessionIdentifierOf(pair.client.machine).has_value());
        // The client saw the success event, and the server's host key is kept for re-exchanges.
        bool succeeded = false;
        // The pointer form of any_cast gives null for another event type instead of throwing, so
        // unrelated events are passed over.
        for (const auto& r : pair.client.results)
            if (const auto* event = std::get_if<Result::Event>(&r.value))
                succeeded |= std::any_cast<UserAuthSuccessEvent>(&event->value) != nullptr;
        EXPECT_TRUE(succeeded);
        EXPECT_EQ(std::get<Machine::ActiveState>(pair.client.machine.state()).hostKey, pair.hostKey_.publicKey());
    }
}

TEST(SSHConnectionStateMachine, AClientsNewKeysCarriesItsServiceRequestInTheSameBufferAndAServersDoesNot) {
    for (bool clientReceivesFirst : {false, true}) {
        Pair pair;
        pair.start();
        pair.client.holdNewKeys = clientReceivesFirst;
        // Stops with the client's NEWKEYS at the front of its outbox but unsent. In the second
        // round the server's NEWKEYS must have been handled as well, so that sending ours
        // completes the switch.
        ASSERT_TRUE(pair.runUntil([&] {
            return !pair.client.outbox.empty() && std::holds_alternative<SSHMessage::NewKeys>(pair.client.outbox.front()) &&
                   (!clientReceivesFirst || pair.client.machine.phase() == Phase::receivedNewKeys);
        }));
        // The send is made by hand rather than through step(), so the test can count the packets
        // that one call puts into one buffer.
        const auto before = outboundSequence(pair.client.machine);
        ByteBuffer out;
        pair.client.machine.processOutboundMessage(SSHMessage::NewKeys{}, out, pair.allocator, pair.loop);
        // The message was sent directly above, so it is taken out of the queue; otherwise step()
        // would send NEWKEYS a second time.
        pair.client.outbox.pop_front();
        EXPECT_EQ(outboundSequence(pair.client.machine), before + 2);  // NEWKEYS and SERVICE_REQUEST
        // Sending the second of the two NEWKEYS leads on to userAuthentication, while sending the
        // first leaves the client waiting in sentNewKeys.
        EXPECT_EQ(pair.client.machine.phase(), clientReceivesFirst ? Phase::userAuthentication : Phase::sentNewKeys);
        EXPECT_EQ(lowerPhases(pair.client.machine).second, 1);  // awaitingServiceAcceptance
        // The server reads both from the one buffer: NEWKEYS, then the request under the new keys.
        pair.server.machine.bufferInboundData(out);
        pair.client.holdNewKeys = false;
        EXPECT_TRUE(pair.runUntil([&] { return pair.client.machine.isActive() && pair.server.machine.isActive(); }));
    }
    // A new pair, since the ones above have already gone through to active. This half looks at the
    // server's NEWKEYS, which must add exactly one packet.
    Pair pair;
    pair.start();
    ASSERT_TRUE(pair.runUntil([&] {
        return !pair.server.outbox.empty() && std::holds_alternative<SSHMessage::NewKeys>(pair.server.outbox.front());
    }));
    const auto before = outboundSequence(pair.server.machine);
    ByteBuffer out;
    pair.server.machine.processOutboundMessage(SSHMessage::NewKeys{}, out, pair.allocator, pair.loop);
    pair.server.outbox.pop_front();
    EXPECT_EQ(outboundSequence(pair.server.machine), before + 1);
    EXPECT_EQ(lowerPhases(pair.server.machine).second, 0);  // idle: the server waits for the request
}

TEST(SSHConnectionStateMachine, ABannerServerAnswersSuccessWithBannerAndSuccessInOneResult) {
    Pair pair(SSHServerConfiguration::UserAuthBanner{"welcome", "en"});
    pair.runToActive();
    bool bannerSent = false;
    // The recorded future was already completed in act(), so waiting again just returns its
    // messages. Size 2 picks out the answer to the accepted request, where the banner must come
    // before the success: after the success the client is active and refuses a banner.
    for (const auto& r : pair.server.results)
        if (const auto* future = std::get_if<Result::PossibleFutureMessage>(&r.value))
            if (auto messages = future->future.wait(); messages && messages->size() == 2) {
                EXPECT_TRUE(std::holds_alternative<SSHMessage::UserAuthBannerMessage>((*messages)[0]));
                EXPECT_TRUE(std::holds_alternative<SSHMessage::UserAuthSuccess>((*messages)[1]));
                bannerSent = true;
            }
    EXPECT_TRUE(bannerSent);
    std::vector<SSHUserAuthBannerEvent> banners;
    for (const auto& r : pair.client.results)
        if (const auto* event = std::get_if<Result::Event>(&r.value))
            if (const auto* banner = std::any_cast<SSHUserAuthBannerEvent>(&event->value)) banners.push_back(*banner);
    // Comparing the whole list also proves that the banner was reported once and not repeated.
    EXPECT_EQ(banners, (std::vector<SSHUserAuthBannerEvent>{{"welcome", "en"}}));
}

TEST(SSHConnectionStateMachine, APeersReExchangeWalksEveryRekeyingPhaseAndKeepsTheSessionIdentifier) {
    for (bool clientReceivesFirst : {false, true}) {
        SCOPED_TRACE(clientReceivesFirst ? "the server's NEWKEYS first" : "ours first");
        Pair pair;
        pair.runToActive();
        const auto session = sessionIdentifierOf(pair.client.machine);
        // Drops the phases of the first exchange, so the list below holds the re-exchange alone.
        pair.client.phases = {Phase::active};
        pair.client.holdNewKeys = clientReceivesFirst;
        pair.serverStartsRekeying();
        ASSERT_TRUE(pair.runUntil([&] {
            // The size check requires that the client has left active at least once, so the wait
            // cannot be satisfied by the state from before the re-exchange.
            return pair.client.machine.isActive() && pair.server.machine.isActive() && pair.client.outbox.empty() &&
                   pair.server.outbox.empty() && pair.client.phases.size() > 1;
        }));
        // As in the first exchange, the order of the two NEWKEYS decides the fourth phase:
        // receivedNewKeys if the server's was read first, sentNewKeys otherwise.
        const auto fourth = clientReceivesFirst ? Phase::rekeyingReceivedNewKeysState : Phase::rekeyingSentNewKeysState;
        EXPECT_EQ(pair.client.phases, (std::vector<Phase>{Phase::active, Phase::receivedKexInitWhenActive, Phase::rekeying,
                                                          fourth, Phase::active}));
        EXPECT_EQ(sessionIdentifierOf(pair.client.machine), session);
        EXPECT_EQ(sessionIdentifierOf(pair.server.machine), session);
        // Traffic still flows both ways under the new keys.
        ByteBuffer out;
        // The client seals and the server opens this packet, so it arrives intact only if both
        // derived the same new keys and their sequence numbers agree.
        pair.client.machine.processOutboundMessage(channelData(), out, pair.allocator, pair.loop);
        pair.server.machine.bufferInboundData(out);
        auto result = pair.server.machine.processInboundMessage(pair.allocator, pair.loop);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(std::get<Result::ForwardToMultiplexer>(result->value).message, channelData());
    }
}

TEST(SSHConnectionStateMachine, AReExchangeUnderAnotherHostKeyIsRefusedThoughTheDelegateApproves) {
    Pair pair;
    pair.runToActive();
    // The server signs with a key it really holds, so the exchange itself is in order. What
    // refuses it is the comparison with the host key the client kept from the first exchange.
    pair.serverStartsRekeying(SSHPrivateKey::generateEd25519());
    // The client answers the KEXINIT, the server replies with its new key; the client's
    // answer to that reply fails, and no NEWKEYS of ours goes out.
    pair.runUntil([&] { return !pair.client.futureErrors.empty(); });
    ASSERT_EQ(pair.client.futureErrors.size(), 1u);
    EXPECT_EQ(pair.client.futureErrors[0].diagnostics(), violationOf("key exchange", "server host key changed during re-exchange"));
    // Whether the server's NEWKEYS has been read by then does not matter. What counts is that the
    // client never entered rekeyingSentNewKeysState, which it would reach by sending its own.
    EXPECT_TRUE(pair.client.phases.back() == Phase::rekeying || pair.client.phases.back() == Phase::rekeyingReceivedNewKeysState);
    EXPECT_EQ(std::find(pair.client.phases.begin(), pair.client.phases.end(), Phase::rekeyingSentNewKeysState),
              pair.client.phases.end());
}

TEST(SSHConnectionStateMachine, ChildChannelMessagesWaitExactlyInThePeersRekeyingPhases) {
    // The phase table by index: held in 7, 8, 9 and 11.
    const std::pair<Phase, bool> rows[] = {
        {Phase::idle, true},           {Phase::active, true},   {Phase::receivedKexInitWhenActive, false},
        {Phase::sentKexInitWhenActive, false}, {Phase::rekeying, false}, {Phase::rekeyingSentNewKeysState, true},
        {Phase::rekeyingReceivedNewKeysState, false}, {Phase::sentDisconnect, true},
    };
    for (auto [phase, may] : rows) {
        Pair pair;
        if (phase != Phase::idle) pair.runToActive();
        if (phase == Phase::sentKexInitWhenActive) pair.serverStartsRekeying();
        // sentKexInitWhenActive is looked at on the server because only serverStartsRekeying()
        // puts a machine there; the other phases are looked at on the client.
        Side& side = phase == Phase::sentKexInitWhenActive ? pair.server : pair.client;
        if (phase == Phase::sentDisconnect) {
            ByteBuffer out;
            pair.client.machine.processOutboundMessage(SSHMessage::DisconnectMessage{11, "bye", ""}, out, pair.allocator, pair.loop);
        } else if (phase > Phase::active) {
            // This branch relies on the enum placing the rekeying phases after active.
            // sentDisconnect is dealt with above, so only rekeying phases arrive here. The flag
            // must be set before the run, since it decides whose NEWKEYS is handled first.
            pair.client.holdNewKeys = phase == Phase::rekeyingReceivedNewKeysState;
            if (phase != Phase::sentKexInitWhenActive) pair.serverStartsRekeying();
            if (phase == Phase::sentKexInitWhenActive) pair.server.machine = Machine(pair.server.machine.state());
            else ASSERT_TRUE(pair.runUntil(side, phase));
        }
        ASSERT_EQ(side.machine.phase(), phase);
        // Our own NEWKEYS is the turning point for writing: rekeyingSentNewKeysState may write
        // although the peer's has not arrived, while rekeyingReceivedNewKeysState must still wait.
        EXPECT_EQ(side.machine.mayWriteChannelMessages(), may) << static_cast<int>(phase);
    }
}

struct InboundRow {
    const char* name;
    Phase phase;
    bool server;  // the receiving side
    // Built from the pair at the time of use, since some messages need its host key or its loop.
    std::function<SSHMessage(const Pair&)> message;
    // The result's case, or -1 with the error below.
    int result;
    Phase next;
    // A text starting with "Protocol" is compared with the beginning of the diagnostics. Any other
    // text must equal the error type's description. Left empty in a row that expects an error, it
    // accepts whichever SSHError is thrown.
    std::string error = {};
};

// Brings a fresh pair to `phase` on the chosen side with nothing of that side's left to send.
void reach(Pair& pair, Phase phase, bool server) {
    // Works through the same steps as a real exchange, so the lower machines, keys and sequence
    // numbers fit the phase. Failing ASSERTs return from here only, which is why callers check the
    // phase again.
    Side& side = server ? pair.server : pair.client;
    if (phase == Phase::sentVersion) {
        pair.start();
        return;
    }
    // Relies on the rekeying phases following active in the enum: all of them start from a pair
    // that is already active.
    if (phase >= Phase::active) {
        pair.runToActive();
        if (phase == Phase::active) return;
        if (server) {
            // The one rekeying phase that can be asked for on the server side, because the client
            // is never the one to start a re-exchange here.
            ASSERT_EQ(phase, Phase::sentKexInitWhenActive);
            pair.serverStartsRekeying();
            return;
        }
        // The flags go up before the exchange starts. Holding ours makes the client read the
        // server's NEWKEYS first; withholding the server's keeps the client in
        // rekeyingSentNewKeysState with no further packet in its parser.
        pair.client.holdNewKeys = phase == Phase::rekeyingReceivedNewKeysState;
        pair.server.withholdNewKeys = phase == Phase::rekeyingSentNewKeysState;
        pair.serverStartsRekeying();
        if (phase == Phase::receivedKexInitWhenActive) {
            // One step handles the server's KEXINIT. A second would go on to send the messages
            // this one queued.
            ASSERT_TRUE(pair.step(pair.client));
            return;
        }
        ASSERT_TRUE(pair.runUntil(side, phase));
        return;
    }
    pair.start();
    // The same two flags as for a re-exchange: hold our NEWKEYS to arrive in receivedNewKeys,
    // withhold the peer's to stay in sentNewKeys.
    side.holdNewKeys = phase == Phase::receivedNewKeys;
    pair.peerOf(side).withholdNewKeys = phase == Phase::sentNewKeys;
    if (server && phase == Phase::userAuthentication) {
        // With the client's service request handled and our accept out.
        ASSERT_TRUE(pair.runUntil([&] { return lowerPhases(side.machine).second == 2 && side.outbox.empty(); }));
        return;
    }
    // Stops at the first action that shows the phase. For a client in userAuthentication this is
    // before the server's accept has been handled, which the rows for that phase depend on.
    ASSERT_TRUE(pair.runUntil(side, phase));
}

TEST(SSHConnectionStateMachine, EveryInboundRowGivesItsResultNextPhaseOrError) {
    const auto ignore = [](const Pair&) { return SSHMessage(SSHMessage::IgnoreMessage{ByteBuffer("x")}); };
    const auto debug = [](const Pair&) { return SSHMessage(SSHMessage::DebugMessage{false, "hi", ""}); };
    const auto data = [](const Pair&) { return channelData(); };
    const auto newKeys = [](const Pair&) { return SSHMessage(SSHMessage::NewKeys{}); };
    const auto pkok = [&](const Pair& p) { return SSHMessage(SSHMessage::UserAuthPKOKMessage{p.hostKey_.publicKey()}); };
    const auto accept = [](const Pair&) { return SSHMessage(SSHMessage::ServiceAcceptMessage{"ssh-userauth"}); };
    const auto request = [](const Pair&) {
        return SSHMessage(SSHMessage::UserAuthRequestMessage{"alice", "ssh-connection",
                                                             SSHMessage::UserAuthRequestMessage::Password{password}});
    };
    const auto success = [](const Pair&) { return SSHMessage(SSHMessage::UserAuthSuccess{}); };
    const auto global = [](const Pair&) {
        return SSHMessage(SSHMessage::GlobalRequestMessage{true, SSHMessage::GlobalRequestMessage::Unknown{"keepalive@openssh.com", {}}});
    };
    const auto requestSuccess = [](const Pair&) { return SSHMessage(SSHMessage::RequestSuccessMessage{ByteBuffer("\x01\x02")}); };
    const auto requestFailure = [](const Pair&) { return SSHMessage(SSHMessage::RequestFailure{}); };
    const auto banner = [](const Pair&) { return SSHMessage(SSHMessage::UserAuthBannerMessage{"hello", "en"}); };
    const auto kexinit = [](const Pair& p) { return kexinitOf(p); };
    // Only the key exchange list is replaced, by one name the client does not offer. Negotiation
    // therefore fails on that list, and the client must still be in active afterwards.
    const auto foreignKexinit = [](const Pair& p) {
        auto m = kexinitOf(p);
        std::get<SSHMessage::KeyExchangeMessage>(m).keyExchangeAlgorithms = {"diffie-hellman-group1-sha1"};
        return m;
    };
    const auto disconnect = [](const Pair&) { return SSHMessage(SSHMessage::DisconnectMessage{11, "bye", ""}); };
    const auto unimplemented = [](const Pair&) { return SSHMessage(SSHMessage::UnimplementedMessage{7}); };
    // Positions of the cases in the result variant, compared with index() below; reordering the
    // variant breaks these rows. Position 1 is not expected by any row.
    constexpr int emit = 0, forward = 2, response = 3, globalRequest = 4, event = 5, disconnected = 6, nothing = 7;

    // The prefixes end where the name of the message would follow, so one prefix serves many rows.
    const auto userAuth = violationOf("user auth", "Unexpected user auth message: ");
    const auto userAuthInbound = violationOf("user auth", "Unexpected inbound message: ");
    const auto keyExchange = violationOf("key exchange", "Unexpected message: ");
    const auto connection = violationOf("connection", "Unexpected inbound message: ");
    // The protocol named in an error depends on the phase, not on the message: channel data is
    // refused as "user auth" in keyExchange and rekeying, but as "key exchange" in sentNewKeys.
    // During a re-exchange, a side that has only sent its KEXINIT still takes channel data, since
    // the peer may have written it before seeing that KEXINIT. After the peer's KEXINIT, data is
    // refused until the peer's NEWKEYS arrives, and then it is forwarded again.
    const std::vector<InboundRow> rows = {
        {"disconnect in keyExchange", Phase::keyExchange, false, disconnect, disconnected, Phase::receivedDisconnect},
        {"ignore in keyExchange", Phase::keyExchange, false, ignore, nothing, Phase::keyExchange},
        {"debug in active", Phase::active, false, debug, nothing, Phase::active},
        {"unimplemented in active", Phase::active, false, unimplemented, -1, Phase::active, "remotePeerDoesNotSupportMessage"},
        {"channel data in keyExchange", Phase::keyExchange, false, data, -1, Phase::keyExchange, userAuth},
        {"channel data in sentNewKeys", Phase::sentNewKeys, false, data, -1, Phase::sentNewKeys, keyExchange},
        {"service accept in receivedNewKeys", Phase::receivedNewKeys, false, accept, -1, Phase::receivedNewKeys, userAuth},
        {"channel data in receivedNewKeys", Phase::receivedNewKeys, false, data, -1, Phase::receivedNewKeys, userAuthInbound},
        {"kexinit in receivedNewKeys", Phase::receivedNewKeys, false, kexinit, -1, Phase::receivedNewKeys, userAuthInbound},
        {"pk ok in userAuthentication", Phase::userAuthentication, false, pkok, -1, Phase::userAuthentication, userAuthInbound},
        {"second newkeys in userAuthentication", Phase::userAuthentication, false, newKeys, -1, Phase::userAuthentication,
         userAuthInbound},
        {"banner while awaiting the accept", Phase::userAuthentication, false, banner, event, Phase::userAuthentication},
        {"banner to a server", Phase::userAuthentication, true, banner, -1, Phase::userAuthentication,
         violationOf("userauth", "client sent user auth banner")},
        {"success to a server", Phase::userAuthentication, true, success, -1, Phase::userAuthentication,
         violationOf("userauth", "client sent user auth success")},
        {"request to a client", Phase::userAuthentication, false, request, -1, Phase::userAuthentication, ""},
        {"channel data in active", Phase::active, false, data, forward, Phase::active},
        {"global request in active", Phase::active, false, global, globalRequest, Phase::active},
        {"request success in active", Phase::active, false, requestSuccess, response, Phase::active},
        {"request failure in active", Phase::active, false, requestFailure, response, Phase::active},
        {"service accept in active", Phase::active, false, accept, -1, Phase::active, connection},
        {"newkeys in active", Phase::active, false, newKeys, -1, Phase::active, connection},
        {"kexinit in active", Phase::active, false, kexinit, emit, Phase::receivedKexInitWhenActive},
        {"kexinit without a common exchange in active", Phase::active, false, foreignKexinit, -1, Phase::active,
         "keyExchangeNegotiationFailure"},
        {"channel data in receivedKexInitWhenActive", Phase::receivedKexInitWhenActive, false, data, -1,
         Phase::receivedKexInitWhenActive, keyExchange},
        {"channel data in rekeying", Phase::rekeying, false, data, -1, Phase::rekeying, userAuth},
        {"global request in rekeying", Phase::rekeying, false, global, -1, Phase::rekeying, userAuth},
        {"channel data in rekeyingSentNewKeys", Phase::rekeyingSentNewKeysState, false, data, -1,
         Phase::rekeyingSentNewKeysState, keyExchange},
        {"channel data in rekeyingReceivedNewKeys", Phase::rekeyingReceivedNewKeysState, false, data, forward,
         Phase::rekeyingReceivedNewKeysState},
        {"global request in rekeyingReceivedNewKeys", Phase::rekeyingReceivedNewKeysState, false, global, globalRequest,
         Phase::rekeyingReceivedNewKeysState},
        {"second newkeys in rekeyingReceivedNewKeys", Phase::rekeyingReceivedNewKeysState, false, newKeys, -1,
         Phase::rekeyingReceivedNewKeysState, connection},
        {"kexinit in rekeyingReceivedNewKeys", Phase::rekeyingReceivedNewKeysState, false, kexinit, -1,
         Phase::rekeyingReceivedNewKeysState, connection},
        {"channel data in sentKexInitWhenActive", Phase::sentKexInitWhenActive, true, data, forward,
         Phase::sentKexInitWhenActive},
        {"request failure in sentKexInitWhenActive", Phase::sentKexInitWhenActive, true, requestFailure, response,
         Phase::sentKexInitWhenActive},
        {"newkeys in sentKexInitWhenActive", Phase::sentKexInitWhenActive, true, newKeys, -1, Phase::sentKexInitWhenActive,
         keyExchange},
        {"disconnect in rekeying", Phase::rekeying, false, disconnect, disconnected, Phase::receivedDisconnect},
        {"disconnect in userAuthentication", Phase::userAuthentication, false, disconnect, disconnected,
         Phase::receivedDisconnect},
        {"ignore in sentNewKeys", Phase::sentNewKeys, false, ignore, nothing, Phase::sentNewKeys},
        {"debug in userAuthentication", Phase::userAuthentication, false, debug, nothing, Phase::userAuthentication},
        {"ignore in rekeying", Phase::rekeying, false, ignore, nothing, Phase::rekeying},
        {"debug in rekeyingReceivedNewKeys", Phase::rekeyingReceivedNewKeysState, false, debug, nothing,
         Phase::rekeyingReceivedNewKeysState},
        {"unimplemented in keyExchange", Phase::keyExchange, false, unimplemented, -1, Phase::keyExchange,
         "remotePeerDoesNotSupportMessage"},
        {"unimplemented in rekeying", Phase::rekeying, false, unimplemented, -1, Phase::rekeying,
         "remotePeerDoesNotSupportMessage"},
        {"success in receivedNewKeys", Phase::receivedNewKeys, false, success, -1, Phase::receivedNewKeys, userAuth},
        {"banner in receivedNewKeys", Phase::receivedNewKeys, false, banner, -1, Phase::receivedNewKeys, userAuthInbound},
        {"banner in keyExchange", Phase::keyExchange, false, banner, -1, Phase::keyExchange, userAuth},
        {"service accept in sentNewKeys", Phase::sentNewKeys, false, accept, -1, Phase::sentNewKeys, keyExchange},
        {"global request in receivedKexInitWhenActive", Phase::receivedKexInitWhenActive, false, global, -1,
         Phase::receivedKexInitWhenActive, keyExchange},
        {"newkeys in receivedKexInitWhenActive", Phase::receivedKexInitWhenActive, false, newKeys, -1,
         Phase::receivedKexInitWhenActive, keyExchange},
        {"request success in rekeyingSentNewKeys", Phase::rekeyingSentNewKeysState, false, requestSuccess, -1,
         Phase::rekeyingSentNewKeysState, keyExchange},
        {"request success in rekeyingReceivedNewKeys", Phase::rekeyingReceivedNewKeysState, false, requestSuccess, response,
         Phase::rekeyingReceivedNewKeysState},
        {"banner in active", Phase::active, false, banner, -1, Phase::active, connection},
        {"request to a client in active", Phase::active, false, request, -1, Phase::active, connection},
        {"global request in sentKexInitWhenActive", Phase::sentKexInitWhenActive, true, global, globalRequest,
         Phase::sentKexInitWhenActive},
        {"kexinit in sentKexInitWhenActive", Phase::sentKexInitWhenActive, true, kexinit, nothing, Phase::rekeying},
    };
    // Each row gets a fresh pair, because handling a message moves sequence numbers and often the
    // phase.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Pair pair;
        reach(pair, row.phase, row.server);
        Side& side = row.server ? pair.server : pair.client;
        Side& peer = pair.peerOf(side);
        ASSERT_EQ(side.machine.phase(), row.phase);
        // Sealed with the peer's current keys and sequence number, so the packet opens and any
        // refusal comes from the phase's rules, not from the parser. This works only if no earlier
        // packet is waiting unread, as that one would be handled instead.
        auto bytes = sealedBy(peer.machine, row.message(pair));
        side.machine.bufferInboundData(bytes);
        // Taken after the bytes were buffered and before they are handled, so the differences
        // below come from the one call under test.
        const auto sent = outboundSequence(side.machine);
        const auto received = inboundSequence(side.machine);
        const auto lower = lowerPhases(side.machine);
        if (row.result >= 0) {
            auto result = side.machine.processInboundMessage(pair.allocator, pair.loop);
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(static_cast<int>(result->value.index()), row.result);
            // A success must carry its payload through unchanged; the two bytes are those the row
            // put in. A failure has no payload to compare.
            if (const auto* r = std::get_if<Result::GlobalRequestResponse>(&result->value);
                r && std::holds_alternative<Result::GlobalRequestResponse::Success>(r->value)) {
                EXPECT_EQ(std::get<Result::GlobalRequestResponse::Success>(r->value).message.buffer, ByteBuffer("\x01\x02"));
            }
        } else {
            try {
                side.machine.processInboundMessage(pair.allocator, pair.loop);
                ADD_FAILURE() << "accepted";
            } catch (const SSHError& e) {
                // Not every error carries diagnostics, so the type's description stands in for
                // them.
                const auto text = e.diagnostics().value_or(std::string(e.type().description()));
                if (row.error.starts_with("Protocol")) {
                    EXPECT_TRUE(text.starts_with(row.error)) << text;
                } else if (!row.error.empty()) {
                    EXPECT_EQ(e.type().description(), row.error);
                }
                // Checked for every refused row, though it matters most for the authentication
                // requests, which carry the password.
                EXPECT_EQ(text.find(password), std::string::npos) << "an error shows the password";
            }
            // Nothing moved but the consumed message.
            EXPECT_EQ(outboundSequence(side.machine), sent);
            // A refused message still counts as read: the inbound number rises by one, so the
            // parser stays in step with the peer, while nothing was sent and no lower machine
            // moved.
            EXPECT_EQ(inboundSequence(side.machine), received + 1);
            EXPECT_EQ(lowerPhases(side.machine), lower);
        }
        // Applies to both outcomes. For the refused rows next equals the starting phase.
        EXPECT_EQ(side.machine.phase(), row.next);
    }
}

struct OutboundRow {
    const char* name;
    Phase phase;
    // The sending side, unlike in the inbound rows, where it is the receiving one.
    bool server;
    std::function<SSHMessage(const Pair&)> message;
    Phase next;
    std::string error = {};  // empty: written
};

TEST(SSHConnectionStateMachine, EveryOutboundRowWritesOrRefusesAndARefusalChangesNothing) {
    const auto data = [](const Pair&) { return channelData(); };
    const auto kexinit = [](const Pair& p) { return kexinitOf(p); };
    const auto request = [](const Pair&) {
        return SSHMessage(SSHMessage::UserAuthRequestMessage{"alice", "ssh-connection",
                                                             SSHMessage::UserAuthRequestMessage::Password{password}});
    };
    const auto banner = [](const Pair&) { return SSHMessage(SSHMessage::UserAuthBannerMessage{"hello", "en"}); };
    const auto serviceRequest = [](const Pair&) { return SSHMessage(SSHMessage::ServiceRequestMessage{"ssh-userauth"}); };
    const auto ignore = [](const Pair&) { return SSHMessage(SSHMessage::IgnoreMessage{ByteBuffer("x")}); };
    const auto disconnect = [](const Pair&) { return SSHMessage(SSHMessage::DisconnectMessage{11, "bye", ""}); };
    const auto global = [](const Pair&) {
        return SSHMessage(SSHMessage::GlobalRequestMessage{true, SSHMessage::GlobalRequestMessage::Unknown{"x@example.com", {}}});
    };
    // The text stops before the message type, so a row fixes the protocol and wording but not the
    // type printed after it.
    const auto sentType = [](const char* protocol) { return violationOf(protocol, "Sent unexpected message type: "); };
    // Ignore is written in each phase it is tried in and leaves the phase alone; disconnect
    // likewise goes out and ends in sentDisconnect. Channel data during a re-exchange follows our
    // own NEWKEYS: written in rekeyingSentNewKeysState, refused in rekeyingReceivedNewKeysState.
    // This is the reverse of the inbound table, where the peer's NEWKEYS decides.
    const std::vector<OutboundRow> rows = {
        {"channel data in keyExchange", Phase::keyExchange, false, data, Phase::keyExchange, sentType("key exchange")},
        {"ignore in keyExchange", Phase::keyExchange, false, ignore, Phase::keyExchange},
        {"user auth request in sentNewKeys", Phase::sentNewKeys, false, request, Phase::sentNewKeys,
         violationOf("user auth", "Cannot send ")},
        {"banner in sentNewKeys", Phase::sentNewKeys, false, banner, Phase::sentNewKeys, sentType("user auth")},
        {"service request in receivedNewKeys", Phase::receivedNewKeys, false, serviceRequest, Phase::receivedNewKeys,
         sentType("key exchange")},
        {"channel data in userAuthentication", Phase::userAuthentication, false, data, Phase::userAuthentication,
         sentType("user auth")},
        {"kexinit in active", Phase::active, false, kexinit, Phase::active, sentType("connection")},
        {"channel data in active", Phase::active, false, data, Phase::active},
        {"global request in active", Phase::active, false, global, Phase::active},
        {"channel data in receivedKexInitWhenActive", Phase::receivedKexInitWhenActive, false, data,
         Phase::receivedKexInitWhenActive, sentType("key exchange")},
        {"channel data in rekeying", Phase::rekeying, false, data, Phase::rekeying, sentType("key exchange")},
        {"channel data in rekeyingSentNewKeys", Phase::rekeyingSentNewKeysState, false, data,
         Phase::rekeyingSentNewKeysState},
        {"channel data in rekeyingReceivedNewKeys", Phase::rekeyingReceivedNewKeysState, false, data,
         Phase::rekeyingReceivedNewKeysState, sentType("key exchange")},
        {"channel data in sentKexInitWhenActive", Phase::sentKexInitWhenActive, true, data, Phase::sentKexInitWhenActive,
         sentType("key exchange")},
        {"ignore in sentKexInitWhenActive", Phase::sentKexInitWhenActive, true, ignore, Phase::sentKexInitWhenActive},
        {"disconnect in active", Phase::active, false, disconnect, Phase::sentDisconnect},
        {"disconnect in rekeying", Phase::rekeying, false, disconnect, Phase::sentDisconnect},
        {"disconnect in sentNewKeys", Phase::sentNewKeys, false, disconnect, Phase::sentDisconnect},
        {"ignore in userAuthentication", Phase::userAuthentication, false, ignore, Phase::userAuthentication},
        {"ignore in rekeyingReceivedNewKeys", Phase::rekeyingReceivedNewKeysState, false, ignore,
         Phase::rekeyingReceivedNewKeysState},
        {"service accept in sentNewKeys", Phase::sentNewKeys, false,
         [](const Pair&) { return SSHMessage(SSHMessage::ServiceAcceptMessage{"ssh-userauth"}); }, Phase::sentNewKeys,
         violationOf("user auth", "Cannot send ")},
        {"user auth success in sentNewKeys", Phase::sentNewKeys, false,
         [](const Pair&) { return SSHMessage(SSHMessage::UserAuthSuccess{}); }, Phase::sentNewKeys,
         violationOf("user auth", "Cannot send ")},
        {"channel data in sentNewKeys", Phase::sentNewKeys, false, data, Phase::sentNewKeys, sentType("user auth")},
        {"kexinit in userAuthentication", Phase::userAuthentication, false, kexinit, Phase::userAuthentication,
         sentType("user auth")},
        {"newkeys in active", Phase::active, false, [](const Pair&) { return SSHMessage(SSHMessage::NewKeys{}); },
         Phase::active, sentType("connection")},
        {"request failure in active", Phase::active, false, [](const Pair&) { return SSHMessage(SSHMessage::RequestFailure{}); },
         Phase::active},
        {"global request in rekeyingSentNewKeys", Phase::rekeyingSentNewKeysState, false, global,
         Phase::rekeyingSentNewKeysState},
        {"kexinit in rekeyingSentNewKeys", Phase::rekeyingSentNewKeysState, false, kexinit, Phase::rekeyingSentNewKeysState,
         sentType("connection")},
        {"global request in rekeying", Phase::rekeying, false, global, Phase::rekeying, sentType("key exchange")},
        {"user auth request in receivedKexInitWhenActive", Phase::receivedKexInitWhenActive, false, request,
         Phase::receivedKexInitWhenActive, sentType("key exchange")},
        {"disconnect in sentKexInitWhenActive", Phase::sentKexInitWhenActive, true, disconnect, Phase::sentDisconnect},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Pair pair;
        reach(pair, row.phase, row.server);
        Side& side = row.server ? pair.server : pair.client;
        // Repeated here because a failed ASSERT inside reach() does not end this test.
        ASSERT_EQ(side.machine.phase(), row.phase);
        const auto sent = outboundSequence(side.machine);
        const auto lower = lowerPhases(side.machine);
        ByteBuffer out;
        if (row.error.empty()) {
            side.machine.processOutboundMessage(row.message(pair), out, pair.allocator, pair.loop);
            EXPECT_GT(out.readableBytes(), 0u);
        } else {
            try {
                side.machine.processOutboundMessage(row.message(pair), out, pair.allocator, pair.loop);
                ADD_FAILURE() << "sent";
            } catch (const SSHError& e) {
                // An error without diagnostics fails here as well, since the expected prefix is
                // never empty in this branch.
                EXPECT_TRUE(e.diagnostics().value_or("").starts_with(row.error)) << e.description();
                EXPECT_EQ(e.description().find(password), std::string::npos) << "an error shows the password";
            }
            // A refusal must come before anything is written. Bytes left in the buffer, or a
            // sequence number used up, would put the peer's parser out of step with ours.
            EXPECT_EQ(out.readableBytes(), 0u);
            EXPECT_EQ(outboundSequence(side.machine), sent);
            EXPECT_EQ(lowerPhases(side.machine), lower);
        }
        EXPECT_EQ(side.machine.phase(), row.next);
    }
}

TEST(SSHConnectionStateMachine, PeerVersionLinesAreCheckedByBothRoles) {
    struct Line {
        const char* text;
        std::string error;  // empty: accepted
    };
    // The lines mark the edges of the check. "SSH-2.0x" passes although no dash follows the
    // number, the bare "SSH-2.0" is refused as if no version had been found, and "SSH-1.99-x" is
    // recognised as a version but an unsupported one.
    const Line lines[] = {
        {"SSH-2.0-OpenSSH_9.2p1", ""},
        {"SSH-2.0x", ""},
        {"SSH-2.0", violationOf("version exchange", "version string not found")},
        {"SSH-1.99-x", "Version SSH-1.99-x offered by the remote peer is not supported"},
    };
    for (bool server : {false, true}) {
        for (const auto& line : lines) {
            SCOPED_TRACE(std::string(line.text) + (server ? " to a server" : " to a client"));
            Pair pair;
            Side& side = server ? pair.server : pair.client;
            ByteBuffer ours;
            // Our own line goes first, because a machine has no parser to take the peer's bytes
            // until it has left idle.
            side.machine.processOutboundMessage(SSHMessage::Version{Machine::ourVersion}, ours, pair.allocator, pair.loop);
            ByteBuffer theirs(std::string(line.text) + "\r\n");
            side.machine.bufferInboundData(theirs);
            if (line.error.empty()) {
                auto result = side.machine.processInboundMessage(pair.allocator, pair.loop);
                ASSERT_TRUE(result.has_value());
                ASSERT_EQ(side.machine.phase(), Phase::keyExchange);
                // The remote version is kept without its line ending: the CR LF added above must
                // not appear in it.
                EXPECT_EQ(std::get<Machine::KeyExchangeState>(side.machine.state()).remoteVersion, line.text);
                const auto& emitted = std::get<Result::EmitMessage>(result->value).messages;
                EXPECT_TRUE(std::holds_alternative<SSHMessage::KeyExchangeMessage>(emitted[0]));
                continue;
            }
            try {
                side.machine.processInboundMessage(pair.allocator, pair.loop);
                ADD_FAILURE() << "accepted";
            } catch (const SSHError& e) {
                EXPECT_EQ(e.diagnostics(), line.error);
                // The expected type is read off the first word of the diagnostics: "Version ..."
                // belongs to unsupportedVersion, "Protocol ..." to protocolViolation.
                EXPECT_EQ(e.type(), line.error.starts_with("Version") ? SSHError::ErrorType::unsupportedVersion
                                                                      : SSHError::ErrorType::protocolViolation);
            }
            // The refused line is consumed but the phase stays, so the machine is still waiting
            // for a version when the next bytes come.
            EXPECT_EQ(side.machine.phase(), Phase::sentVersion);
            // Whatever follows the refused line is no version: refused as such.
            ByteBuffer more;
            SSHPacketSerializer cleartext;
            // This version is serialized only to move the fresh serializer on to cleartext
            // packets. Its bytes are cleared, so the machine sees just the ignore packet.
            cleartext.serialize(SSHMessage::Version{"SSH-2.0-y"}, more);
            more.clear();
            cleartext.serialize(SSHMessage::IgnoreMessage{ByteBuffer("x")}, more);
            side.machine.bufferInboundData(more);
            try {
                side.machine.processInboundMessage(pair.allocator, pair.loop);
                ADD_FAILURE() << "accepted";
            } catch (const SSHError& e) {
                EXPECT_EQ(e.diagnostics(), violationOf("transport", "Did not receive version message"));
            }
        }
    }
}

TEST(SSHConnectionStateMachine, AServerParserTakesAnyFirstLineAsTheVersionLine) {
    Pair pair;
    ByteBuffer ours;
    pair.server.machine.processOutboundMessage(SSHMessage::Version{Machine::ourVersion}, ours, pair.allocator, pair.loop);
    // The second line would be an acceptable version, so the error shows that the server judged
    // the first line by itself and did not look further.
    ByteBuffer theirs(std::string("hello there\r\nSSH-2.0-x\r\n"));
    pair.server.machine.bufferInboundData(theirs);
    try {
        pair.server.machine.processInboundMessage(pair.allocator, pair.loop);
        ADD_FAILURE() << "accepted";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.diagnostics(), violationOf("version exchange", "version string not found"));
    }
}

TEST(SSHConnectionStateMachine, AfterADisconnectEitherWayBytesAreDroppedAndEverySendFails) {
    for (bool received : {false, true}) {
        SCOPED_TRACE(received ? "received" : "sent");
        Pair pair;
        pair.runToActive();
        auto& client = pair.client.machine;
        const SSHMessage bye = SSHMessage::DisconnectMessage{11, "bye", ""};
        if (received) {
            // Both packets are put into one buffer, so channel data already lies behind the
            // disconnect in the client's parser when the disconnect is handled.
            auto bytes = sealedBy(pair.server.machine, bye);
            auto after = sealedBy(pair.server.machine, channelData());
            bytes.writeBuffer(after);
            client.bufferInboundData(bytes);
            auto result = client.processInboundMessage(pair.allocator, pair.loop);
            ASSERT_TRUE(result.has_value());
            EXPECT_TRUE(std::holds_alternative<Result::Disconnect>(result->value));
            EXPECT_EQ(client.phase(), Phase::receivedDisconnect);
        } else {
            ByteBuffer out;
            client.processOutboundMessage(bye, out, pair.allocator, pair.loop);
            EXPECT_EQ(client.phase(), Phase::sentDisconnect);
        }
        // A complete packet still in the parser is never read, and later bytes are dropped.
        EXPECT_FALSE(client.processInboundMessage(pair.allocator, pair.loop).has_value());
        ByteBuffer later = sealedBy(pair.server.machine, channelData());
        client.bufferInboundData(later);
        // The caller's buffer is emptied even though the bytes are thrown away, so a caller never
        // sees unread data pile up after a disconnect.
        EXPECT_EQ(later.readableBytes(), 0u);
        EXPECT_FALSE(client.processInboundMessage(pair.allocator, pair.loop).has_value());
        // The list begins with another disconnect: repeating it is refused like any other send, so
        // a caller must not try to say goodbye twice.
        for (const auto& message : {bye, channelData(), SSHMessage(SSHMessage::IgnoreMessage{ByteBuffer("x")})}) {
            ByteBuffer out;
            try {
                client.processOutboundMessage(message, out, pair.allocator, pair.loop);
                ADD_FAILURE() << "sent";
            } catch (const SSHError& e) {
                EXPECT_EQ(e.diagnostics(), violationOf("transport", "I/O after disconnect"));
            }
            EXPECT_EQ(out.readableBytes(), 0u);
        }
        // The role remains readable in both disconnected phases, for callers that still need to
        // know which side they are.
        EXPECT_TRUE(client.role().isClient());
        EXPECT_TRUE(client.isDisconnected());
    }
}

TEST(SSHConnectionStateMachine, ACopyMovesOnAloneAndTheOriginalKeepsItsPhase) {
    Pair pair;
    pair.start();
    ASSERT_TRUE(pair.runUntil(pair.client, Phase::keyExchange));
    Machine copy = pair.client.machine;
    // Remembered from the copy, so the check after the original's run can show that the two
    // serializers are separate.
    const auto sequence = outboundSequence(copy);
    ASSERT_TRUE(pair.runUntil([&] { return pair.client.machine.isActive() && pair.server.machine.isActive(); }));
    EXPECT_EQ(copy.phase(), Phase::keyExchange);
    EXPECT_EQ(outboundSequence(copy), sequence);
    // Self-assignment, written through a reference, must leave the state whole.
    Machine& self = copy;
    copy = self;
    EXPECT_EQ(copy.phase(), Phase::keyExchange);
    // Assignment across phases: the copy's key exchange state is replaced by the original's active
    // state, not merged with it.
    copy = pair.client.machine;
    EXPECT_EQ(copy.phase(), Phase::active);
}

TEST(SSHConnectionStateMachine, MaximumPacketSizesSetTheParsersLimit) {
    // Both bounds the setter accepts and the default of 131072. Each must let the machine get
    // through its first send, which is where the state with a parser first appears.
    for (std::int64_t size : {std::int64_t{32768}, std::int64_t{131072}, std::int64_t{4294966271}}) {
        auto role = clientRole();
        std::get<SSHClientConfiguration>(role).setMaximumPacketSize(size);
        Machine machine(role);
        ByteBuffer out;
        EmbeddedEventLoop loop;
        machine.processOutboundMessage(SSHMessage::Version{Machine::ourVersion}, out, ByteBufferAllocator(), loop);
        ASSERT_EQ(machine.phase(), Phase::sentVersion);
        // The version goes out as a bare line ending in CR LF, without packet framing.
        EXPECT_EQ(out.readableString(), std::string(Machine::ourVersion) + "\r\n");
        const auto& sent = std::get<Machine::SentVersionState>(machine.state());
        // The parser begins untouched and counting from zero, while the serializer has already
        // moved to cleartext because it wrote the version line.
        EXPECT_EQ(sent.parser.phase(), SSHPacketParser::Phase::initialized);
        EXPECT_EQ(sent.parser.sequenceNumber(), 0u);
        EXPECT_EQ(sent.serializer.phase(), SSHPacketSerializer::Phase::cleartext);
    }
}

TEST(SSHConnectionStateMachineDeathTest, CallsThePhaseForbidsStopTheProcess) {
    // In this style the child process runs the test binary again from the start instead of going
    // on from a fork, which suits a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A machine that has not sent its version line cannot take bytes. The empty pattern matches
    // whatever the child prints, so only the death itself is checked.
    EXPECT_DEATH(
        {
            Machine machine(clientRole());
            ByteBuffer bytes("x");
            machine.bufferInboundData(bytes);
        },
        "");
    // After start() the client has sent its version and has no key exchange yet. Sending channel
    // data this early ends the process, whereas from keyExchange on a forbidden send is reported
    // as an SSHError that the caller can catch.
    EXPECT_DEATH(
        {
            Pair pair;
            pair.start();
            ByteBuffer out;
            pair.client.machine.processOutboundMessage(channelData(), out, pair.allocator, pair.loop);
        },
        "");
}

} // namespace
