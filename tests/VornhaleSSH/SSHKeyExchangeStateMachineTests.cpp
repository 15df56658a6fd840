/*
 * Runs key exchange machines for a client and a server in memory and checks their states, keys,
 * session identifiers and refusals. Side wraps one machine: a message it emits is first reported
 * to the machine, then waits in an outbox until it is delivered to the other Side, whose answers
 * are queued the same way. The client's NEWKEYS depends on a future that completes after the host
 * key delegate has answered, so the event loop has to run before it appears. Tests that need an
 * error, a future or an unsent answer call the machine directly instead.
 */
#include "VornhaleSSH/DenyAllServerAuthDelegate.hpp"
#include "VornhaleSSH/SSHKeyExchangeStateMachine.hpp"
#include "VornhaleSSH/SimplePasswordDelegate.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"
#include "SSHTestKeys.hpp"

#include <deque>

#include <gtest/gtest.h>

using namespace vornhale::ssh;
using vornhale::net::EmbeddedEventLoop;
using vornhale::net::Promise;
using Machine = SSHKeyExchangeStateMachine;
using Names = std::vector<std::string>;
using vornhale::Bytes;
namespace keys = vornhale::ssh::testing;

namespace {

const char* const gcm128 = "aes128-gcm@openssh.com";
const char* const gcm256 = "aes256-gcm@openssh.com";

// Approves or refuses at once, or keeps the promise for the test to answer.
class TestDelegate : public SSHClientServerAuthenticationDelegate {
public:
    enum class Answer { approve, refuse, later };
    explicit TestDelegate(Answer answer = Answer::approve) : answer_(answer) {}
    void checkHostKey(const SSHPublicKey& hostKey, Promise<void> promise) override {
        // Recorded before the answer is given, so refused and still unanswered requests are
        // counted as well.
        asked.push_back(hostKey);
        if (answer_ == Answer::approve) promise.succeed();
        else if (answer_ == Answer::refuse) promise.fail(std::runtime_error("host key not trusted"));
        else pending.push_back(promise);
    }
    std::vector<SSHPublicKey> asked;
    std::vector<Promise<void>> pending;

private:
    Answer answer_;
};

// The exchange hash input starts with the client's version string and then the server's. Both are
// the same here, so one buffer fits either role, and a test that rebuilds the input by hand starts
// from it too.
ByteBuffer versions() {
    ByteBuffer b;
    b.reserveCapacity(1024);
    writeSSHString(b, std::string_view("SSH-2.0-Brackenline_1.0"));
    writeSSHString(b, std::string_view("SSH-2.0-Brackenline_1.0"));
    return b;
}

// Without an expected key the client offers its default host key algorithms; with one, that key's
// algorithms move to the front.
SSHClientConfiguration clientConfiguration(std::shared_ptr<TestDelegate> delegate,
                                           std::optional<SSHPublicKey> expected = std::nullopt) {
    // The exchange never asks the user-authentication delegate.
    SSHClientConfiguration c(std::make_shared<SimplePasswordDelegate>("nobody", "unused"), std::move(delegate));
    c.expectedHostKey = std::move(expected);
    return c;
}

// The order of the keys matters, because it becomes the order of the host key algorithms the
// server offers.
SSHServerConfiguration serverConfiguration(std::vector<SSHPrivateKey> keys) {
    return SSHServerConfiguration(std::move(keys), std::make_shared<DenyAllServerAuthDelegate>());
}

// One side of a connection: the machine, what it has sent that the peer has not yet read, and
// the protections it was handed.
struct Side {
    // The two optional values come from an earlier exchange on the same connection and make this
    // one a re-key. The loop is kept by pointer, so it must outlive the Side.
    Side(EmbeddedEventLoop& loop, SSHConnectionRole role, std::optional<ByteBuffer> previous = std::nullopt,
         std::optional<SSHPublicKey> previousHostKey = std::nullopt)
        : machine(loop, role, versions(), bundledTransportProtectionSchemes(), std::move(previous),
                  std::move(previousHostKey)),
          loop(&loop) {}

    // The machine is told before the message is queued, since sending is what moves its state on.
    // NEWKEYS differs from the other messages in that sending it yields the protection for the
    // packets that follow.
    void emit(const SSHMessage& m) {
        if (auto* k = std::get_if<SSHMessage::KeyExchangeMessage>(&m)) machine.send(*k);
        else if (auto* i = std::get_if<SSHMessage::KeyExchangeECDHInitMessage>(&m)) machine.send(*i);
        else if (auto* r = std::get_if<SSHMessage::KeyExchangeECDHReplyMessage>(&m)) machine.send(*r);
        else if (std::holds_alternative<SSHMessage::NewKeys>(m)) outbound = machine.sendNewKeys();
        outbox.push_back(m);
    }
    // An empty optional means the machine has nothing to send. Otherwise the order is kept, so a
    // server's reply goes out before its NEWKEYS.
    void emit(const std::optional<SSHMultiMessage>& messages) {
        if (messages)
            for (const auto& m : *messages) emit(m);
    }
    void startWithOurKexinit() { emit(SSHMessage(machine.createKeyExchangeMessage())); }

    // Hands `m` to the machine; a reply's future is kept until it completes.
    void receive(const SSHMessage& m) {
        // KEXINIT and ECDH init are answered at once. A reply gives a future instead, because the
        // delegate may take its time, and settle sends what comes out of it. NEWKEYS has no answer
        // and just yields the protection for incoming packets.
        if (auto* k = std::get_if<SSHMessage::KeyExchangeMessage>(&m)) emit(machine.handle(*k));
        else if (auto* i = std::get_if<SSHMessage::KeyExchangeECDHInitMessage>(&m)) emit(machine.handle(*i));
        else if (auto* r = std::get_if<SSHMessage::KeyExchangeECDHReplyMessage>(&m)) approval = machine.handle(*r);
        else if (std::holds_alternative<SSHMessage::NewKeys>(m)) inbound = machine.handleNewKeys();
        settle();
    }
    void settle() {
        loop->run();
        if (approval && approval->isDone()) {
            auto future = *approval;
            // Cleared before the wait, which throws when the host key was refused. Otherwise a
            // later settle would meet the same finished future again.
            approval.reset();
            emit(future.wait());
        }
    }
    // Counts delivered messages only. A NEWKEYS still waiting in the outbox is not seen here, so
    // tests that expect none check the outbox as well.
    bool sentNewKeys() const {
        for (const auto& m : sent)
            if (std::holds_alternative<SSHMessage::NewKeys>(m)) return true;
        return false;
    }

    Machine machine;
    EmbeddedEventLoop* loop;
    std::deque<SSHMessage> outbox;
    std::vector<SSHMessage> sent;
    // Set while a reply has been handled but its outcome has not yet been collected by settle.
    std::optional<vornhale::net::Future<std::optional<SSHMultiMessage>>> approval;
    // Both protections stay empty until NEWKEYS has passed in their direction.
    Machine::Protection inbound;
    Machine::Protection outbound;
};

// Delivers one message from `from` to `to`; false when there was none.
bool deliverOne(Side& from, Side& to) {
    if (from.outbox.empty()) return false;
    auto m = from.outbox.front();
    from.outbox.pop_front();
    // Noted before delivery, so the record is complete even if receiving throws.
    from.sent.push_back(m);
    to.receive(m);
    return true;
}

void pump(Side& client, Side& server) {
    // The single | gives both directions a turn in a round, where || would skip one whenever the
    // other had delivered something. The loop ends after a round in which neither side had a
    // message, and the limit of 20 stops an exchange that never falls silent.
    for (int i = 0; i < 20 && (deliverOne(client, server) | deliverOne(server, client));) ++i;
}

// A packet as the serializer lays it out for AES-GCM: length, padding length 20, an 11-byte
// payload of zeros and the padding.
ByteBuffer plainPacket() {
    ByteBuffer packet;
    packet.writeInteger(std::uint32_t{32});
    // One byte of padding length, 11 of payload and 20 of padding make the 32 announced above; the
    // length field does not count its own 4 bytes. 32 is also a multiple of the 16-byte AES block,
    // which this form of AES-GCM requires.
    Bytes body(32, 0);
    body[0] = 20;
    packet.writeBytes(body);
    return packet;
}

// A sealed packet of one side opens at the other, both ways.
void expectMirrorProtections(const Side& a, const Side& b) {
    // Mismatched keys show up as an exception from decryption, not as a wrong length. A failed
    // ASSERT leaves this helper only, so the calling test carries on after it.
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        ASSERT_TRUE(from->outbound && to->inbound);
        auto packet = plainPacket();
        from->outbound->encryptPacket(packet, 0);
        auto payload = to->inbound->decryptAndVerifyRemainder(packet, 0);
        EXPECT_EQ(payload.readableBytes(), 11u);
    }
}

// The client speaks first; runs both KEXINITs and the client's ECDH init across and returns the
// server's reply, still unread by the client.
SSHMessage::KeyExchangeECDHReplyMessage upToTheReply(Side& client, Side& server) {
    // The three deliveries are the client's KEXINIT, the server's KEXINIT and the client's ECDH
    // init. The server's reply and NEWKEYS are then left in its outbox. What is returned is a
    // copy, so a test can alter it or hand it over itself while the original stays queued.
    client.startWithOurKexinit();
    deliverOne(client, server);
    deliverOne(server, client);
    deliverOne(client, server);
    EXPECT_EQ(server.outbox.size(), 2u);
    return std::get<SSHMessage::KeyExchangeECDHReplyMessage>(server.outbox.front());
}

template <typename S> bool in(const Machine& m) { return std::holds_alternative<S>(m.state()); }

// Gives back the kind of the machine's own error; an exception of another type passes through to
// the test. When nothing is thrown, the failure is recorded and inconsistentState is returned
// merely to have a value, which also differs from the kind the callers expect.
Machine::SSHKeyExchangeError::Kind refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const Machine::SSHKeyExchangeError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no refusal";
    return Machine::SSHKeyExchangeError::Kind::inconsistentState;
}

TEST(SSHKeyExchangeStateMachine, ClientAndServerAgreeWhoeverSpeaksFirst) {
    enum class Opening { clientFirst, serverFirst, crossing };
    const std::pair<const char*, Opening> openings[] = {
        {"client first", Opening::clientFirst}, {"server first", Opening::serverFirst}, {"crossing", Opening::crossing}};
    for (auto [name, opening] : openings) {
        SCOPED_TRACE(name);
        EmbeddedEventLoop loop;
        auto delegate = std::make_shared<TestDelegate>();
        auto hostKey = SSHPrivateKey::generateEd25519();
        Side client(loop, clientConfiguration(delegate));
        Side server(loop, serverConfiguration({hostKey}));
        EXPECT_FALSE(client.machine.sessionID());
        // When the openings cross, both KEXINITs are queued before either is read, so each machine
        // handles the peer's after sending its own. In the other two cases the silent side sends
        // its KEXINIT as an answer.
        if (opening != Opening::serverFirst) client.startWithOurKexinit();
        if (opening != Opening::clientFirst) server.startWithOurKexinit();
        pump(client, server);

        ASSERT_TRUE(in<Machine::Complete>(client.machine));
        ASSERT_TRUE(in<Machine::Complete>(server.machine));
        // The hash input is the client's KEXINIT first however they crossed.
        EXPECT_EQ(client.machine.initialExchangeBytes(), server.machine.initialExchangeBytes());
        ASSERT_TRUE(client.machine.sessionID());
        EXPECT_EQ(*client.machine.sessionID(), *server.machine.sessionID());
        // The P-384 exchange hashes with SHA-384, whose digest has 48 bytes, and the hash of the
        // first exchange becomes the session identifier.
        EXPECT_EQ(client.machine.sessionID()->readableBytes(), 48u) << "P-384 is our first exchange";
        EXPECT_EQ(client.inbound, client.outbound) << "one protection serves both directions";
        expectMirrorProtections(client, server);
        ASSERT_EQ(delegate->asked.size(), 1u);
        EXPECT_EQ(delegate->asked[0], hostKey.publicKey());
        EXPECT_EQ(client.machine.serverHostKey(), hostKey.publicKey());
    }
}

// A KEXINIT as a peer might send it, starting from what a machine of ours would.
SSHMessage::KeyExchangeMessage peerKexinit(const Machine& like, const std::function<void(SSHMessage::KeyExchangeMessage&)>& change) {
    // Starting from a machine's real offer leaves all other lists negotiable, so the outcome can
    // be put down to the change. Making the message does not move the machine's state.
    auto m = like.createKeyExchangeMessage();
    change(m);
    return m;
}

// Every exchange name, scheme and host-key kind we offer, chosen by the client's lists alone.
TEST(SSHKeyExchangeStateMachine, EveryExchangeSchemeAndHostKeyCompletes) {
    // A machine always offers its full lists, so the client is played by hand here, with a KEXINIT
    // that names one exchange and one cipher. The host key list is copied from the server, whose
    // only key therefore decides the host key algorithm.
    vornhale::testing::TempDir dir("vornhale-kex");
    const SSHPrivateKey hostKeys[] = {
        SSHPrivateKey::generateEd25519(), SSHPrivateKey::generateECDSA(ECDSACurve::p256),
        SSHPrivateKey::generateECDSA(ECDSACurve::p384), SSHPrivateKey::generateECDSA(ECDSACurve::p521),
        SSHPrivateKey::rsa(keys::rsaPKCS1DER(keys::keygen(dir, {"rsa", 2048, "rsa"})), SSHRSASignatureAlgorithm::sha512)};
    for (const auto& kex : Machine::supportedKeyExchangeAlgorithms()) {
        for (const auto* scheme : bundledTransportProtectionSchemes()) {
            for (const auto& hostKey : hostKeys) {
                SCOPED_TRACE(kex + " " + std::string(scheme->cipherName) + " " + hostKey.hostKeyAlgorithms()[0]);
                EmbeddedEventLoop loop;
                Side server(loop, serverConfiguration({hostKey}));
                auto clientKexinit = peerKexinit(server.machine, [&](auto& m) {
                    m.keyExchangeAlgorithms = {kex};
                    m.encryptionAlgorithmsClientToServer = m.encryptionAlgorithmsServerToClient = {std::string(scheme->cipherName)};
                });
                server.receive(SSHMessage(clientKexinit));
                auto negotiated = std::get<Machine::AwaitingKeyExchangeInit>(server.machine.state()).negotiated;
                EXPECT_EQ(negotiated.negotiatedKeyExchangeAlgorithm, kex);
                EXPECT_EQ(negotiated.negotiatedHostKeyAlgorithm, hostKey.hostKeyAlgorithms()[0]);
                EXPECT_EQ(negotiated.negotiatedProtection, scheme);

                const ECDHCurve* curve = nullptr;
                for (const auto* c : Machine::keyExchangeImplementations())
                    for (const auto& name : c->algorithmNames)
                        if (name == kex) curve = c;
                ASSERT_TRUE(curve);
                EllipticCurveKeyExchange client(*curve, SSHRole::client, std::nullopt);
                server.receive(SSHMessage(SSHMessage::KeyExchangeECDHInitMessage{client.makeClientPublicKey()}));
                ASSERT_EQ(server.outbox.size(), 3u) << "our KEXINIT, the reply and NEWKEYS";
                const auto& reply = std::get<SSHMessage::KeyExchangeECDHReplyMessage>(server.outbox[1]);
                // Rebuilds the hash input as the client sees it: the versions, the client's
                // KEXINIT, then the server's. A single differing byte would change the exchange
                // hash, and with it the derived keys and the session identifier.
                ByteBuffer clientBytes = versions();
                appendKeyExchangeInits(clientBytes, clientKexinit, std::get<SSHMessage::KeyExchangeMessage>(server.outbox[0]));
                auto result = client.acceptServerReply(reply, clientBytes, scheme->expectedKeySizes);
                EXPECT_EQ(clientBytes, server.machine.initialExchangeBytes());
                // What the server seals opens under the client's keys.
                auto packet = plainPacket();
                server.outbound->encryptPacket(packet, 0);
                EXPECT_EQ(scheme->make(result.keys)->decryptAndVerifyRemainder(packet, 0).readableBytes(), 11u);
                EXPECT_EQ(result.sessionID, *server.machine.sessionID());
                EXPECT_EQ(result.sessionID.readableBytes(), vornhale::Digest::sizeOf(curve->hash));
            }
        }
    }
}

TEST(SSHKeyExchangeStateMachine, OurKexinitOffersWhatWeRun) {
    EmbeddedEventLoop loop;
    Machine machine(loop, clientConfiguration(std::make_shared<TestDelegate>()), versions(),
                    bundledTransportProtectionSchemes());
    // Making the message draws a fresh cookie but leaves the machine idle. The state changes when
    // a message is passed to send.
    auto a = machine.createKeyExchangeMessage();
    auto b = machine.createKeyExchangeMessage();
    EXPECT_EQ(a.cookie.readableBytes(), 16u);
    EXPECT_NE(a.cookie, b.cookie);
    EXPECT_EQ(a.keyExchangeAlgorithms, (Names{"ecdh-sha2-nistp384", "ecdh-sha2-nistp256", "ecdh-sha2-nistp521",
                                              "curve25519-sha256", "curve25519-sha256@libssh.org"}));
    EXPECT_EQ(a.serverHostKeyAlgorithms, Machine::defaultHostKeyAlgorithms());
    EXPECT_EQ(a.encryptionAlgorithmsClientToServer, (Names{gcm256, gcm128}));
    EXPECT_EQ(a.encryptionAlgorithmsServerToClient, (Names{gcm256, gcm128}));
    EXPECT_EQ(a.macAlgorithmsClientToServer, (Names{"hmac-sha2-256"}));
    EXPECT_EQ(a.macAlgorithmsServerToClient, (Names{"hmac-sha2-256"}));
    EXPECT_EQ(a.compressionAlgorithmsClientToServer, (Names{"none"}));
    EXPECT_TRUE(a.languagesClientToServer.empty() && a.languagesServerToClient.empty());
    EXPECT_FALSE(a.firstKexPacketFollows);
    EXPECT_TRUE(in<Machine::Idle>(machine));

    auto ed = SSHPrivateKey::generateEd25519();
    auto p384 = SSHPrivateKey::generateECDSA(ECDSACurve::p384);
    // A server lists the algorithms of its keys in the configured order and keeps repeats, so two
    // P-384 keys around an Ed25519 key give three names.
    Machine server(loop, serverConfiguration({p384, ed, p384}), versions(), bundledTransportProtectionSchemes());
    EXPECT_EQ(server.createKeyExchangeMessage().serverHostKeyAlgorithms,
              (Names{"ecdsa-sha2-nistp384", "ssh-ed25519", "ecdsa-sha2-nistp384"}));
}

TEST(SSHKeyExchangeStateMachine, APinnedHostKeyPutsItsAlgorithmsFirst) {
    vornhale::testing::TempDir dir("vornhale-kex");
    auto rsa = SSHPublicKey::fromOpenSSH(keys::slurp(keys::keygen(dir, {"rsa", 2048, "rsa"}).string() + ".pub"));
    // The pinned key's names come first and the others keep their default order. For P-521,
    // ecdsa-sha2-nistp521 moves from behind ecdsa-sha2-nistp256 to the front. An RSA key brings
    // two names, one for each signature hash. Ed25519 already heads the default list, so pinning
    // it changes nothing.
    const std::pair<SSHPublicKey, Names> cases[] = {
        {rsa, Names{"rsa-sha2-512", "rsa-sha2-256", "ssh-ed25519", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
               "ecdsa-sha2-nistp521"}},
        {SSHPrivateKey::generateEd25519().publicKey(), Machine::defaultHostKeyAlgorithms()},
        {SSHPrivateKey::generateECDSA(ECDSACurve::p521).publicKey(),
         Names{"ecdsa-sha2-nistp521", "ssh-ed25519", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256", "rsa-sha2-512",
          "rsa-sha2-256"}},
    };
    EmbeddedEventLoop loop;
    for (const auto& [key, names] : cases) {
        SCOPED_TRACE(key.keyPrefix());
        Machine machine(loop, clientConfiguration(std::make_shared<TestDelegate>(), key), versions(),
                        bundledTransportProtectionSchemes());
        EXPECT_EQ(machine.createKeyExchangeMessage().serverHostKeyAlgorithms, names);
    }
}

TEST(SSHKeyExchangeStateMachine, PeersWithoutOurAlgorithmsFailNegotiationAndChangeNoState) {
    using Change = std::function<void(SSHMessage::KeyExchangeMessage&)>;
    const std::pair<const char*, Change> cases[] = {
        {"only ssh-rsa host keys", [](auto& m) { m.serverHostKeyAlgorithms = {"ssh-rsa"}; }},
        {"ciphers of no scheme", [](auto& m) {
             m.encryptionAlgorithmsClientToServer = m.encryptionAlgorithmsServerToClient = {"aes128-ctr", "chacha20-poly1305@openssh.com"};
         }},
        {"AES-256-GCM one way, AES-128-GCM the other", [](auto& m) {
             // Both ciphers are ones we run, and each direction finds its match. Negotiation still
             // fails, because one protection has to serve both directions.
             m.encryptionAlgorithmsClientToServer = {gcm256};
             m.encryptionAlgorithmsServerToClient = {gcm128};
         }},
        {"AES-GCM without hmac-sha2-256", [](auto& m) { m.macAlgorithmsClientToServer = m.macAlgorithmsServerToClient = {"hmac-sha2-512"}; }},
        {"only a finite-field exchange", [](auto& m) { m.keyExchangeAlgorithms = {"diffie-hellman-group14-sha256"}; }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        EmbeddedEventLoop loop;
        Side client(loop, clientConfiguration(std::make_shared<TestDelegate>()));
        Side server(loop, serverConfiguration({SSHPrivateKey::generateEd25519()}));
        auto fromServer = peerKexinit(server.machine, change);
        auto fromClient = peerKexinit(client.machine, change);
        // The same change is tried in both roles. The message goes straight to the machine, so
        // nothing is queued and the machine's state afterwards is purely the result of the failed
        // call.
        for (auto [side, message] : {std::pair{&client, &fromServer}, std::pair{&server, &fromClient}}) {
            try {
                side->machine.handle(*message);
                ADD_FAILURE() << "negotiated";
            } catch (const SSHError& e) {
                EXPECT_EQ(e.type(), SSHError::ErrorType::keyExchangeNegotiationFailure);
                EXPECT_FALSE(e.diagnostics());
            }
            EXPECT_TRUE(in<Machine::Idle>(side->machine));
        }
    }
}

// The client announces a guessed ECDH init; the server drops it when the guess was made for
// other first choices than its own.
TEST(SSHKeyExchangeStateMachine, AServerDropsOnlyAWrongGuess) {
    struct Case {
        const char* name;
        Names kex;
        Names hostKeys;
        bool serverFirst;
        bool dropped;
        const ECDHCurve* negotiated;
    };
    // Where curve25519-sha256 comes first it is also what gets negotiated, because the client's
    // order wins. The guess is wrong all the same, since the server's own list starts with
    // ecdh-sha2-nistp384, so the client has to send its ECDH init again.
    const Case cases[] = {
        {"right guess", {"ecdh-sha2-nistp384"}, {"ssh-ed25519"}, false, false, &ECDHCurve::p384},
        {"right guess, server first", {"ecdh-sha2-nistp384"}, {"ssh-ed25519"}, true, false, &ECDHCurve::p384},
        {"other exchange first", {"curve25519-sha256", "ecdh-sha2-nistp384"}, {"ssh-ed25519"}, false, true, &ECDHCurve::curve25519},
        {"other exchange first, server first", {"curve25519-sha256", "ecdh-sha2-nistp384"}, {"ssh-ed25519"}, true, true,
         &ECDHCurve::curve25519},
        {"other host key first", {"ecdh-sha2-nistp384"}, {"ecdsa-sha2-nistp256", "ssh-ed25519"}, false, true, &ECDHCurve::p384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmbeddedEventLoop loop;
        auto ed = SSHPrivateKey::generateEd25519();
        auto p256 = SSHPrivateKey::generateECDSA(ECDSACurve::p256);
        Side server(loop, serverConfiguration({ed, p256}));
        auto guessing = peerKexinit(server.machine, [&](auto& m) {
            m.keyExchangeAlgorithms = c.kex;
            m.serverHostKeyAlgorithms = c.hostKeys;
            m.firstKexPacketFollows = true;
        });
        if (c.serverFirst) server.startWithOurKexinit();
        server.receive(SSHMessage(guessing));
        ASSERT_TRUE(in<Machine::AwaitingKeyExchangeInit>(server.machine) ||
                    in<Machine::AwaitingKeyExchangeInitInvalidGuess>(server.machine));

        EllipticCurveKeyExchange client(*c.negotiated, SSHRole::client, std::nullopt);
        std::optional<SSHMultiMessage> answer;
        if (c.dropped) {
            // Made for another exchange: not even a key of the negotiated curve, and never read.
            EXPECT_FALSE(server.machine.handle(SSHMessage::KeyExchangeECDHInitMessage{ByteBuffer(std::string_view("guess"))}));
            // Dropping one message ends the wrong-guess state, so the next ECDH init is taken as
            // the real one.
            EXPECT_TRUE(in<Machine::AwaitingKeyExchangeInit>(server.machine));
        }
        answer = server.machine.handle(SSHMessage::KeyExchangeECDHInitMessage{client.makeClientPublicKey()});
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->size(), 2u);
        EXPECT_TRUE(std::holds_alternative<SSHMessage::KeyExchangeECDHReplyMessage>((*answer)[0]));
        EXPECT_TRUE(std::holds_alternative<SSHMessage::NewKeys>((*answer)[1]));
        // The reply and NEWKEYS were returned but not sent, so the server stays in this state
        // although its session identifier already exists.
        EXPECT_TRUE(in<Machine::KeyExchangeInitReceived>(server.machine));
        EXPECT_TRUE(server.machine.sessionID());
    }
}

// The server's first exchange is not the client's first, ecdh-sha2-nistp384, so a server reading
// such a KEXINIT would drop the next packet. A client has nothing to drop: in an ECDH exchange the
// client sends the first message after the KEXINITs.
TEST(SSHKeyExchangeStateMachine, AClientIgnoresTheServersGuessFlag) {
    EmbeddedEventLoop loop;
    Side client(loop, clientConfiguration(std::make_shared<TestDelegate>()));
    Side server(loop, serverConfiguration({SSHPrivateKey::generateEd25519()}));
    auto guessing = peerKexinit(server.machine, [](auto& m) {
        m.keyExchangeAlgorithms = {"curve25519-sha256"};
        m.firstKexPacketFollows = true;
    });
    auto answer = client.machine.handle(guessing);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 2u) << "our KEXINIT, then our ECDH init";
    EXPECT_TRUE(std::holds_alternative<SSHMessage::KeyExchangeMessage>((*answer)[0]));
    EXPECT_TRUE(std::holds_alternative<SSHMessage::KeyExchangeECDHInitMessage>((*answer)[1]));
    // The machine handed out both messages at once, but its state follows what is actually sent,
    // one step for each message.
    client.machine.send(std::get<SSHMessage::KeyExchangeMessage>((*answer)[0]));
    EXPECT_TRUE(in<Machine::AwaitingKeyExchangeInit>(client.machine));
    client.machine.send(std::get<SSHMessage::KeyExchangeECDHInitMessage>((*answer)[1]));
    EXPECT_TRUE(in<Machine::KeyExchangeInitSent>(client.machine));
}

TEST(SSHKeyExchangeStateMachine, NewKeysCrossInEitherOrderAndOursWaitsForTheDelegate) {
    for (bool serverNewKeysFirst : {true, false}) {
        SCOPED_TRACE(serverNewKeysFirst ? "server's NEWKEYS first" : "ours first");
        EmbeddedEventLoop loop;
        auto delegate = std::make_shared<TestDelegate>(TestDelegate::Answer::later);
        Side client(loop, clientConfiguration(delegate));
        Side server(loop, serverConfiguration({SSHPrivateKey::generateECDSA(ECDSACurve::p256)}));
        // The server has queued its NEWKEYS right behind the reply, so it may reach the client
        // before or after the delegate's answer. Both orders must end in the same state.
        upToTheReply(client, server);
        deliverOne(server, client);  // the reply
        ASSERT_EQ(delegate->pending.size(), 1u);
        EXPECT_TRUE(in<Machine::KeysExchanged>(client.machine));
        // The identifier is known once the keys are agreed, before the delegate has approved the
        // host key.
        EXPECT_TRUE(client.machine.sessionID());
        if (serverNewKeysFirst) {
            deliverOne(server, client);
            EXPECT_TRUE(in<Machine::NewKeysReceived>(client.machine));
        }
        EXPECT_TRUE(client.outbox.empty()) << "no NEWKEYS before the delegate approves";
        delegate->pending[0].succeed();
        // Runs the loop so the approval reaches the future, then queues the NEWKEYS that comes out
        // of it.
        client.settle();
        ASSERT_EQ(client.outbox.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<SSHMessage::NewKeys>(client.outbox.front()));
        // Carries our NEWKEYS across and, in the round where ours goes first, the server's as
        // well.
        pump(client, server);
        EXPECT_TRUE(in<Machine::Complete>(client.machine));
        EXPECT_TRUE(in<Machine::Complete>(server.machine));
        EXPECT_EQ(client.inbound, client.outbound);
        EXPECT_EQ(server.inbound, server.outbound);
        expectMirrorProtections(client, server);
    }
}

TEST(SSHKeyExchangeStateMachine, ARefusingDelegateFailsTheFutureAndNoNewKeysGoesOut) {
    EmbeddedEventLoop loop;
    auto delegate = std::make_shared<TestDelegate>(TestDelegate::Answer::refuse);
    Side client(loop, clientConfiguration(delegate));
    Side server(loop, serverConfiguration({SSHPrivateKey::generateEd25519()}));
    auto reply = upToTheReply(client, server);
    // Going to the machine directly leaves the future with the test. Through receive, settle would
    // throw the delegate's error before anything could be checked.
    auto future = client.machine.handle(reply);
    loop.run();
    ASSERT_TRUE(future.isDone());
    EXPECT_THROW(future.wait(), std::runtime_error);
    EXPECT_EQ(delegate->asked.size(), 1u);
    EXPECT_FALSE(client.sentNewKeys());
    EXPECT_TRUE(client.outbox.empty());
}

// A first exchange run to its end, for a re-key to follow.
class ReExchange : public ::testing::Test {
protected:
    ReExchange() {
        client.startWithOurKexinit();
        pump(client, server);
        sessionID = *client.machine.sessionID();
    }
    // Members are initialized in this order, and it matters: the sides take the loop, the delegate
    // and the host key, so these must exist first. The constructor body then runs the first
    // exchange.
    EmbeddedEventLoop loop;
    std::shared_ptr<TestDelegate> delegate = std::make_shared<TestDelegate>();
    SSHPrivateKey hostKey = SSHPrivateKey::generateEd25519();
    Side client{loop, clientConfiguration(delegate)};
    Side server{loop, serverConfiguration({hostKey})};
    ByteBuffer sessionID;
};

TEST_F(ReExchange, AReKeyKeepsTheSessionIdentifierWithNewKeys) {
    ASSERT_TRUE(client.machine.serverHostKey());
    // A complete machine takes no further KEXINIT; a re-key runs a new one.
    auto again = server.machine.createKeyExchangeMessage();
    EXPECT_EQ(refusal([&] { client.machine.handle(again); }), Machine::SSHKeyExchangeError::Kind::unexpectedMessage);
    EXPECT_TRUE(in<Machine::Complete>(client.machine));

    // The new machines receive the first exchange's identifier, and the client also the host key
    // it saw then. The server opens this time, whereas the client opened the first exchange, so a
    // re-key is shown to work from the server's side.
    Side reClient(loop, clientConfiguration(delegate), sessionID, client.machine.serverHostKey());
    Side reServer(loop, serverConfiguration({hostKey}), sessionID);
    reServer.startWithOurKexinit();
    pump(reClient, reServer);
    ASSERT_TRUE(in<Machine::Complete>(reClient.machine));
    ASSERT_TRUE(in<Machine::Complete>(reServer.machine));
    EXPECT_EQ(*reClient.machine.sessionID(), sessionID);
    EXPECT_EQ(*reServer.machine.sessionID(), sessionID);
    expectMirrorProtections(reClient, reServer);
    // The old keys do not open the new packets.
    auto packet = plainPacket();
    // The old server side still holds the first exchange's protection. The session identifier
    // carries over to a re-key, but the keys do not.
    reClient.outbound->encryptPacket(packet, 0);
    EXPECT_ANY_THROW(server.inbound->decryptAndVerifyRemainder(packet, 0));
}

// A trust-on-first-use delegate approves whatever key a re-exchange shows; the first
// exchange's key is what holds the server to its word.
TEST_F(ReExchange, AHostKeyChangedDuringReExchangeIsRefusedAfterTheDelegateApproves) {
    Side reClient(loop, clientConfiguration(delegate), sessionID, client.machine.serverHostKey());
    Side reServer(loop, serverConfiguration({SSHPrivateKey::generateEd25519()}), sessionID);
    auto reply = upToTheReply(reClient, reServer);
    auto future = reClient.machine.handle(reply);
    loop.run();
    ASSERT_TRUE(future.isDone());
    try {
        // The delegate has approved, so this error comes from the comparison with the earlier host
        // key. It arrives through the future rather than from handle, as the delegate is asked
        // first.
        future.wait();
        ADD_FAILURE() << "the changed key was accepted";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.type(), SSHError::ErrorType::protocolViolation);
        EXPECT_EQ(e.diagnostics(),
                  "Protocol key exchange violated due to server host key changed during re-exchange");
    }
    // The first request belongs to the fixture's exchange, the second to this one.
    ASSERT_EQ(delegate->asked.size(), 2u) << "the delegate is still asked first";
    EXPECT_EQ(delegate->asked[1], reply.hostKey);
    EXPECT_FALSE(reClient.sentNewKeys());
    EXPECT_TRUE(reClient.outbox.empty());
}

TEST(SSHKeyExchangeStateMachine, ARSAKeySigningWithAnotherHashThanNegotiatedIsRefused) {
    vornhale::testing::TempDir dir("vornhale-kex");
    auto rsa = SSHPrivateKey::rsa(keys::rsaPKCS1DER(keys::keygen(dir, {"rsa", 2048, "rsa"})),
                                  SSHRSASignatureAlgorithm::sha512);
    EmbeddedEventLoop loop;
    Side client(loop, clientConfiguration(std::make_shared<TestDelegate>()));
    // RSA stands last in the client's default list, but this server has no other key, so
    // rsa-sha2-512 is negotiated.
    Side server(loop, serverConfiguration({rsa}));
    auto reply = upToTheReply(client, server);
    auto signed512 = std::get<RSASignature>(reply.signature.backingSignature);
    // The first signature keeps its bytes and changes only the hash it claims to use. The second
    // is a real Ed25519 signature placed in the reply of an RSA key.
    const std::pair<const char*, SSHSignature> spoilt[] = {
        {"SHA-256", SSHSignature(RSASignature{SSHRSASignatureAlgorithm::sha256, signed512.bytes})},
        {"not RSA", SSHPrivateKey::generateEd25519().sign(Bytes(32, 1))},
    };
    for (const auto& [name, signature] : spoilt) {
        SCOPED_TRACE(name);
        auto changed = reply;
        changed.signature = signature;
        try {
            client.machine.handle(changed);
            ADD_FAILURE() << "accepted";
        } catch (const SSHError& e) {
            EXPECT_EQ(e.type(), SSHError::ErrorType::invalidHostKeyForKeyExchange);
            // The text is the same for the Ed25519 signature, so the last word names the type of
            // the host key, not the kind of signature received.
            EXPECT_EQ(e.diagnostics(), "Expected rsa-sha2-512, got ssh-rsa");
        }
        // A refused reply leaves the client waiting, so a correct one can still be handled.
        EXPECT_TRUE(in<Machine::KeyExchangeInitSent>(client.machine));
    }
    // The unchanged reply still completes.
    client.receive(SSHMessage(reply));
    // Not yet Complete, because the server's NEWKEYS is still in its outbox.
    EXPECT_TRUE(in<Machine::NewKeysSent>(client.machine));
}

TEST(SSHKeyExchangeStateMachine, MessagesOutOfTurnAreRefusedChangingNothing) {
    using Kind = Machine::SSHKeyExchangeError::Kind;
    EmbeddedEventLoop loop;
    auto hostKey = SSHPrivateKey::generateEd25519();
    Side client(loop, clientConfiguration(std::make_shared<TestDelegate>()));
    Side server(loop, serverConfiguration({hostKey}));
    EllipticCurveKeyExchange peer(ECDHCurve::p384, SSHRole::client, std::nullopt);
    SSHMessage::KeyExchangeECDHInitMessage init{peer.makeClientPublicKey()};
    // Well formed but not genuine: the signature covers 48 zero bytes instead of an exchange hash.
    // That is enough here, since the refusals below are about the turn and the role, not the
    // contents.
    SSHMessage::KeyExchangeECDHReplyMessage reply{hostKey.publicKey(), peer.makeClientPublicKey(),
                                                  hostKey.sign(Bytes(48, 0)), {}};

    EXPECT_EQ(refusal([&] { client.machine.handleNewKeys(); }), Kind::unexpectedMessage);
    EXPECT_EQ(refusal([&] { server.machine.handle(init); }), Kind::unexpectedMessage);
    EXPECT_EQ(refusal([&] { client.machine.handle(reply); }), Kind::unexpectedMessage);
    EXPECT_TRUE(in<Machine::Idle>(client.machine));
    EXPECT_TRUE(in<Machine::Idle>(server.machine));

    client.startWithOurKexinit();
    server.startWithOurKexinit();
    // On reading the server's KEXINIT the client queues its ECDH init behind its own KEXINIT. The
    // client is now waiting for a reply while the server has read nothing.
    deliverOne(server, client);
    ASSERT_TRUE(in<Machine::KeyExchangeInitSent>(client.machine));
    EXPECT_EQ(refusal([&] { client.machine.handle(init); }), Kind::unexpectedMessage) << "a client takes no ECDH init";
    EXPECT_EQ(refusal([&] { client.machine.handle(server.machine.createKeyExchangeMessage()); }), Kind::unexpectedMessage);
    // Delivers just the client's KEXINIT. The ECDH init stays queued, so the server is held at the
    // point where it expects one.
    deliverOne(client, server);
    ASSERT_TRUE(in<Machine::AwaitingKeyExchangeInit>(server.machine));
    EXPECT_EQ(refusal([&] { server.machine.handle(reply); }), Kind::unexpectedMessage) << "a server takes no reply";
    EXPECT_EQ(refusal([&] { server.machine.handleNewKeys(); }), Kind::unexpectedMessage);
    EXPECT_TRUE(in<Machine::AwaitingKeyExchangeInit>(server.machine));
    EXPECT_FALSE(server.machine.sessionID());
    // Finishing with the messages queued earlier shows that the refused calls, and the extra
    // KEXINIT made by the server, left no trace in either machine.
    pump(client, server);
    EXPECT_TRUE(in<Machine::Complete>(client.machine));
    EXPECT_TRUE(in<Machine::Complete>(server.machine));
}

} // namespace
