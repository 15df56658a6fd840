/*
 * Drives the library's client half of an SSH key exchange against a running sshd and checks the
 * outcome from two sides, the client's own state and sshd's log. Client takes messages off the
 * socket through the packet parser, hands them to the key-exchange machine and writes the
 * machine's answers through the serializer, switching each direction to its new keys at that
 * direction's NEWKEYS. An Offer says what to propose, pin or spoil, and each handshake opens its
 * own connection. Errors thrown during the exchange travel out to the test, which is how the
 * failure cases are observed.
 */
#include "VornhaleSSH/AESGCM/AES128GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/AESGCM/AES256GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHKeyExchangeStateMachine.hpp"
#include "VornhaleSSH/SimplePasswordDelegate.hpp"
#include "VornhaleSSH/SSHPacketParser.hpp"
#include "VornhaleSSH/SSHPacketSerializer.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"
#include "support/SshdConnection.hpp"
#include "support/SshdServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <gtest/gtest.h>

using namespace vornhale::ssh;
using vornhale::testing::SshdServer;
using vornhale::net::EmbeddedEventLoop;
using vornhale::net::Promise;
using Machine = SSHKeyExchangeStateMachine;

namespace {

const char* const ourVersion = "SSH-2.0-Brackenline_1.0";

// The connection to sshd, a message at a time.
class Connection {
public:
    explicit Connection(int port) : connection_(port) {}

    void send(const ByteBuffer& bytes) { connection_.send(bytes.readableCopy()); }
    // The next message, reading as needed.
    SSHMessage next(SSHPacketParser& parser) {
        // The parser is asked before the socket is read: one read can bring several messages, and
        // waiting for more bytes while one is already buffered could block for good.
        for (;;) {
            if (auto m = parser.nextPacket()) return *m;
            std::uint8_t chunk[16384];
            const auto n = connection_.receive(chunk);
            ByteBuffer b{std::span<const std::uint8_t>(chunk, n)};
            parser.append(b);
        }
    }

private:
    vornhale::testing::SshdConnection connection_;
};

// Trusts the pinned key when there is one, any key otherwise; or refuses every key.
class HostKeyDelegate : public SSHClientServerAuthenticationDelegate {
public:
    explicit HostKeyDelegate(std::optional<SSHPublicKey> pinned, bool refuse = false)
        : pinned_(std::move(pinned)), refuse_(refuse) {}
    void checkHostKey(const SSHPublicKey& hostKey, Promise<void> promise) override {
        // refuse_ is tested first, so it turns away even the pinned key. The failure reaches
        // Client::run() as a std::runtime_error when it waits for the approval.
        if (refuse_ || (pinned_ && *pinned_ != hostKey))
            promise.fail(std::runtime_error("host key " + hostKey.fingerprint() + " not trusted"));
        else
            promise.succeed();
    }

private:
    std::optional<SSHPublicKey> pinned_;
    bool refuse_;
};

// The tests fill this with designated initializers, which must follow the order of declaration, so
// moving a field can stop them compiling.
struct Offer {
    // Our schemes: all bundled ones when empty.
    std::vector<std::string> ciphers = {};
    std::optional<SSHPublicKey> pinned = std::nullopt;
    bool refuse = false;
    // Otherwise sshd speaks first and our KEXINIT answers its own.
    bool weSpeakFirst = true;
    // Needs an Ed25519 host key: spoil() takes that alternative of the signature variant, and
    // std::get throws for another.
    bool spoilSignature = false;
};

// Returns the bundled object itself, not a copy, because the tests compare the negotiated scheme
// by address. An unknown name throws, so a misspelt cipher cannot quietly leave the offer short.
const SSHTransportProtection::Scheme& schemeFor(const std::string& cipher) {
    for (auto* s : bundledTransportProtectionSchemes())
        if (s->cipherName == cipher) return *s;
    throw std::logic_error("no scheme " + cipher);
}

// Held by value, since the Client and its machine are gone by the time handshake() returns.
struct Handshake {
    SSHPublicKey hostKey;
    SSHMessage::KeyExchangeMessage serverKexinit;
    Machine::NegotiationResult negotiated;
};

// Our client side of a connection to sshd: the key-exchange machine between the packet parser
// and serializer, as the connection drives it.
class Client {
public:
    Client(const SshdServer& sshd, const Offer& offer)
        : connection_(sshd.port()),
          // The handshake stops at SERVICE_ACCEPT: the user-authentication delegate is never asked.
          configuration_(std::make_shared<SimplePasswordDelegate>("nobody", "unused"),
                         std::make_shared<HostKeyDelegate>(offer.pinned, offer.refuse)),
          parser_(false, 131072 + 1024) {
        // The delegate sees a key only after sshd has signed with it. The pin therefore goes into
        // the configuration too, where it can bear on which host-key algorithm is negotiated.
        configuration_.expectedHostKey = offer.pinned;
        // The default list is emptied first, so that the named ciphers are the only candidates. An
        // empty list here means "keep the defaults", not "offer none".
        if (!offer.ciphers.empty()) {
            configuration_.transportProtectionSchemes.clear();
            for (const auto& cipher : offer.ciphers) configuration_.transportProtectionSchemes.push_back(&schemeFor(cipher));
        }
    }

    // Version exchange, KEXINIT, ECDH, NEWKEYS both ways, then SERVICE_REQUEST "ssh-userauth":
    // sshd's SERVICE_ACCEPT comes sealed under its keys in answer to ours, so both directions work.
    Handshake run(const Offer& offer) {
        // The version line must go out before any packet, and the machine cannot exist yet because
        // it needs sshd's version as well.
        serializer_.serialize(SSHMessage::Version{ourVersion}, out_);
        flush();
        auto version = std::get<SSHMessage::Version>(connection_.next(parser_)).text;
        EXPECT_TRUE(version.starts_with("SSH-2.0-OpenSSH_")) << version;
        // Both sides hash these two strings, the client's first and then the server's. Swapping
        // them, or altering one, gives a different exchange hash from sshd's, and its signature
        // would no longer verify.
        ByteBuffer exchangeBytes;
        exchangeBytes.reserveCapacity(1024);
        writeSSHString(exchangeBytes, std::string_view(ourVersion));
        writeSSHString(exchangeBytes, std::string_view(version));
        machine_.emplace(loop_, configuration_, exchangeBytes, configuration_.transportProtectionSchemes);
        // When this is skipped, sshd's KEXINIT is the first message of the loop below and our own
        // goes out among the answers to it.
        if (offer.weSpeakFirst) emit(SSHMessage(machine_->createKeyExchangeMessage()));

        std::optional<SSHPublicKey> hostKey;
        std::optional<SSHMessage::KeyExchangeMessage> serverKexinit;
        std::optional<Machine::NegotiationResult> negotiated;
        // Complete is reached only by way of the KEXINIT, the ECDH reply and NEWKEYS, so the three
        // optionals are filled when the loop ends. A failed negotiation or signature check leaves
        // it by exception.
        while (!std::holds_alternative<Machine::Complete>(machine_->state())) {
            auto m = connection_.next(parser_);
            if (auto* kexinit = std::get_if<SSHMessage::KeyExchangeMessage>(&m)) {
                serverKexinit = *kexinit;
                emit(machine_->handle(*kexinit));
                // Taken at once, because a later state of the machine need not carry the result
                // any more.
                negotiated = negotiatedIn(machine_->state());
            } else if (auto* reply = std::get_if<SSHMessage::KeyExchangeECDHReplyMessage>(&m)) {
                if (offer.spoilSignature) spoil(*reply);
                // The machine's answer waits on the delegate's promise, so the loop has to run
                // before wait(). A refusal is thrown by wait(), ahead of emit(), and thus our
                // NEWKEYS is never sent for a refused key.
                auto approval = machine_->handle(*reply);
                loop_.run();
                hostKey = reply->hostKey;
                emit(approval.wait());
            } else if (std::holds_alternative<SSHMessage::NewKeys>(m)) {
                // Must happen before the next packet is asked for: what follows sshd's NEWKEYS is
                // encrypted, and the parser may already have those bytes buffered.
                parser_.installInboundProtection(machine_->handleNewKeys());
            } else {
                ADD_FAILURE() << "sshd sent message " << static_cast<int>(m.index()) << " during the key exchange";
            }
        }
        emit(SSHMessage(SSHMessage::ServiceRequestMessage{"ssh-userauth"}));
        // Other messages are passed over, since sshd may send something of its own first, such as
        // its extension info.
        for (;;) {
            auto m = connection_.next(parser_);
            if (auto* accept = std::get_if<SSHMessage::ServiceAcceptMessage>(&m)) {
                EXPECT_EQ(accept->service, "ssh-userauth");
                break;
            }
        }
        return {*hostKey, *serverKexinit, *negotiated};
    }

private:
    // Tells the machine about a key-exchange message before writing it, so that its state follows
    // what goes on the wire. Other messages, such as the service request, are just written.
    void emit(const SSHMessage& m) {
        Machine::Protection outbound;
        if (auto* k = std::get_if<SSHMessage::KeyExchangeMessage>(&m)) machine_->send(*k);
        else if (auto* i = std::get_if<SSHMessage::KeyExchangeECDHInitMessage>(&m)) machine_->send(*i);
        else if (std::holds_alternative<SSHMessage::NewKeys>(m)) outbound = machine_->sendNewKeys();
        serializer_.serialize(m, out_);
        // NEWKEYS itself still travels under the old protection, and only later packets use the
        // new one. Installing it before serialize() would seal NEWKEYS with keys sshd does not
        // expect yet.
        if (outbound) serializer_.installOutboundProtection(outbound);
        flush();
    }
    // Empty means the machine has nothing to say. Otherwise order matters, and each message goes
    // through the overload above, so that a NEWKEYS in the batch switches the keys for those after
    // it.
    void emit(const std::optional<SSHMultiMessage>& messages) {
        if (messages)
            for (const auto& m : *messages) emit(m);
    }
    // The buffer is reused, so without the clear the next flush would send the same bytes again.
    void flush() {
        connection_.send(out_);
        out_.clear();
    }
    static std::optional<Machine::NegotiationResult> negotiatedIn(const Machine::State& state) {
        return std::visit(
            [](const auto& s) -> std::optional<Machine::NegotiationResult> {
                // Decided at compile time for each state type: those with a negotiated member
                // yield it, the others yield nothing. A new state therefore needs no change here.
                if constexpr (requires { s.negotiated; })
                    return s.negotiated;
                else
                    return std::nullopt;
            },
            state);
    }
    static void spoil(SSHMessage::KeyExchangeECDHReplyMessage& reply) {
        auto& ed25519 = std::get<SSHSignature::Ed25519>(reply.signature.backingSignature);
        auto bytes = ed25519.bytes();
        // Flipping one bit always changes the byte (0x41 becomes 0x40, 0x40 becomes 0x41) and
        // keeps the length, so the signature still has its proper form and only its verification
        // can fail.
        bytes[10] ^= 0x01;
        ed25519.rawBytes = bytes;
    }

    Connection connection_;
    EmbeddedEventLoop loop_;
    SSHClientConfiguration configuration_;
    SSHPacketSerializer serializer_;
    SSHPacketParser parser_;
    // Empty until sshd's version is known. Declared after the loop and the configuration, so it is
    // destroyed before them.
    std::optional<Machine> machine_;
    ByteBuffer out_;
};

Handshake handshake(const SshdServer& sshd, const Offer& offer = {}) {
    Client client(sshd, offer);
    return client.run(offer);
}

// sshd's log names `name` as a whole word after `from` (so "curve25519-sha256" is not its
// libssh twin).
bool logNames(const SshdServer& sshd, const std::string& prefix, const std::string& name, std::size_t from) {
    // waitForLog() gives sshd time to write the line but matches a mere prefix as well, hence the
    // search for a whole word below.
    if (!sshd.waitForLog(prefix + name, from)) return false;
    auto log = sshd.log();
    for (auto at = log.find(prefix + name, from); at != std::string::npos; at = log.find(prefix + name, at + 1)) {
        auto end = at + prefix.size() + name.size();
        // With the name "curve25519-sha256", a log entry for its longer twin has '@' at this
        // position and is passed over. The end of the log is tested first, so the index stays in
        // range.
        if (end == log.size() || log[end] == ' ' || log[end] == '\r' || log[end] == '\n') return true;
    }
    return false;
}

SSHPublicKey publicKeyOf(const SshdServer& sshd, const std::string& kind) {
    return SSHPublicKey::fromOpenSSH(vornhale::testing::readText(sshd.hostKey(kind).string() + ".pub"));
}

// The result is an SSHPublicKey like a plain key, so a certificate can be pinned and compared in
// the same way.
SSHPublicKey certificateOf(const SshdServer& sshd, const std::string& kind) {
    return SSHPublicKey::fromOpenSSH(vornhale::testing::readText(sshd.hostCertificate(kind)));
}

// "a,b" gives {"a", "b"}, in order, and an empty text gives an empty list. Spaces are kept.
std::vector<std::string> commaList(const std::string& text) {
    std::vector<std::string> names;
    std::istringstream in(text);
    for (std::string name; std::getline(in, name, ',');) names.push_back(name);
    return names;
}

// sshd names in its log what it received: the check that our NEWKEYS did, or did not, arrive.
const char* const newKeysReceived = "SSH2_MSG_NEWKEYS received";

TEST(SshdHandshake, EveryKeyExchangeAndCipherCompletesWithSshd) {
    VORNHALE_REQUIRE_SSHD();
    for (std::string kex : {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                            "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"}) {
        // sshd is held to one key exchange while the client keeps its default list, so the client
        // has to settle on that one. The cipher is narrowed from the client's side instead, which
        // lets one sshd serve four handshakes.
        SshdServer sshd({"KexAlgorithms " + kex});
        for (std::string cipher : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com"}) {
            // Each exchange runs once with our KEXINIT first and once answering sshd's.
            for (bool weSpeakFirst : {true, false}) {
                SCOPED_TRACE(kex + " " + cipher + (weSpeakFirst ? ", we speak first" : ", sshd speaks first"));
                // Noted before the handshake, so that lines left by an earlier round with the same
                // sshd cannot satisfy the checks below.
                auto from = sshd.log().size();
                auto done = handshake(sshd, {.ciphers = {cipher}, .weSpeakFirst = weSpeakFirst});
                EXPECT_EQ(done.hostKey, publicKeyOf(sshd, "ed25519"));
                EXPECT_EQ(done.negotiated.negotiatedKeyExchangeAlgorithm, kex);
                EXPECT_EQ(done.negotiated.negotiatedHostKeyAlgorithm, "ssh-ed25519");
                EXPECT_EQ(done.negotiated.negotiatedProtection, &schemeFor(cipher));
                EXPECT_TRUE(logNames(sshd, "kex: algorithm: ", kex, from)) << kex;
                EXPECT_TRUE(sshd.waitForLog("cipher: " + cipher, from)) << cipher;
                EXPECT_TRUE(sshd.waitForLog(newKeysReceived, from));
            }
        }
    }
}

TEST(SshdHandshake, EveryHostKeyAndCertificateSshdServesSignsTheExchange) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd;
    // The default sshd settles on rsa-sha2-512 for the same kind of key, so the SHA-256 variant
    // needs a server that offers nothing else.
    SshdServer onlyRSASHA256({"HostKeyAlgorithms rsa-sha2-256"});
    struct Case {
        const SshdServer* server;
        SSHPublicKey pinned;
        const char* algorithm;
    };
    const Case cases[] = {
        {&sshd, publicKeyOf(sshd, "ed25519"), "ssh-ed25519"},
        {&sshd, publicKeyOf(sshd, "ecdsa256"), "ecdsa-sha2-nistp256"},
        {&sshd, publicKeyOf(sshd, "ecdsa384"), "ecdsa-sha2-nistp384"},
        {&sshd, publicKeyOf(sshd, "ecdsa521"), "ecdsa-sha2-nistp521"},
        {&sshd, publicKeyOf(sshd, "rsa"), "rsa-sha2-512"},
        {&onlyRSASHA256, publicKeyOf(onlyRSASHA256, "rsa"), "rsa-sha2-256"},
        {&sshd, certificateOf(sshd, "ed25519"), "ssh-ed25519-cert-v01@openssh.com"},
        {&sshd, certificateOf(sshd, "ecdsa384"), "ecdsa-sha2-nistp384-cert-v01@openssh.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        auto from = c.server->log().size();
        // The pin is the only thing that differs between cases on one server, so it alone must
        // bring about the expected algorithm.
        auto done = handshake(*c.server, {.pinned = c.pinned});
        EXPECT_EQ(done.hostKey, c.pinned);
        EXPECT_EQ(done.negotiated.negotiatedHostKeyAlgorithm, c.algorithm);
        EXPECT_TRUE(logNames(*c.server, "kex: host key algorithm: ", c.algorithm, from));
    }
}

TEST(SshdHandshake, SshdsKexinitDecodesAsSshdTPrintsItsSettingsAndWritesBackByteForByte) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd;
    auto theirs = handshake(sshd).serverKexinit;
    ByteBuffer rewritten;
    writeSSHMessage(rewritten, theirs);
    // Comparing with the bytes as received catches a lost field or a changed order that comparing
    // decoded lists might miss.
    EXPECT_EQ(rewritten, theirs.receivedPayload);

    auto ciphers = commaList(sshd.effectiveSetting("ciphers"));
    auto macs = commaList(sshd.effectiveSetting("macs"));
    auto kex = commaList(sshd.effectiveSetting("kexalgorithms"));
    // sshd appends this strict key exchange marker to its proposal, but it is not part of the
    // setting. The lists are compared in order, so it has to come last.
    kex.push_back("kex-strict-s-v00@openssh.com");
    EXPECT_EQ(theirs.encryptionAlgorithmsClientToServer, ciphers);
    EXPECT_EQ(theirs.encryptionAlgorithmsServerToClient, ciphers);
    EXPECT_EQ(theirs.macAlgorithmsClientToServer, macs);
    EXPECT_EQ(theirs.macAlgorithmsServerToClient, macs);
    EXPECT_EQ(theirs.keyExchangeAlgorithms, kex);

    // The host-key names are those of sshd's list that one of its keys or certificates serves,
    // in the order of its keys.
    std::set<std::string> served = {"rsa-sha2-512-cert-v01@openssh.com", "rsa-sha2-256-cert-v01@openssh.com"};
    for (std::string kind : {"ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa"}) {
        for (const auto& name : publicKeyOf(sshd, kind).hostKeyAlgorithms()) served.insert(name);
        // A certificate of the other kinds goes by the one name keyPrefix() gives. RSA
        // certificates are offered under two signature names, which is why those were put in by
        // hand above.
        if (kind != "rsa") served.insert(certificateOf(sshd, kind).keyPrefix());
    }
    std::set<std::string> expected;
    for (const auto& name : commaList(sshd.effectiveSetting("hostkeyalgorithms")))
        if (served.contains(name)) expected.insert(name);
    // Shows that the filter dropped nothing: sshd's setting contains every name its keys can
    // serve.
    EXPECT_EQ(expected, served);
    EXPECT_EQ(std::set<std::string>(theirs.serverHostKeyAlgorithms.begin(), theirs.serverHostKeyAlgorithms.end()), expected);
    // Turning the list into a set hides repeated names; the equal size rules them out.
    EXPECT_EQ(theirs.serverHostKeyAlgorithms.size(), expected.size());
    EXPECT_EQ(theirs.compressionAlgorithmsClientToServer, (std::vector<std::string>{"none", "zlib@openssh.com"}));
    EXPECT_FALSE(theirs.firstKexPacketFollows);
}

TEST(SshdHandshake, AnSshdWithoutOurAlgorithmsFailsNegotiation) {
    VORNHALE_REQUIRE_SSHD();
    // Each line leaves sshd one list that shares no name with ours, while its other lists keep
    // their defaults. The MAC line shows that a common AEAD cipher alone is not enough for this
    // client.
    for (const char* line : {"Ciphers aes128-ctr", "MACs hmac-sha2-512", "KexAlgorithms diffie-hellman-group14-sha256"}) {
        SCOPED_TRACE(line);
        SshdServer sshd({line});
        for (bool weSpeakFirst : {true, false}) {
            try {
                handshake(sshd, {.weSpeakFirst = weSpeakFirst});
                ADD_FAILURE() << "negotiated";
            } catch (const SSHError& e) {
                EXPECT_EQ(e.type(), SSHError::ErrorType::keyExchangeNegotiationFailure);
            }
        }
    }
}

TEST(SshdHandshake, ARefusedHostKeySendsNoNewKeys) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd;
    const std::pair<const char*, Offer> cases[] = {
        {"a refusing delegate", {.refuse = true}},
        {"another key pinned", {.pinned = SSHPrivateKey::generateEd25519().publicKey()}},
    };
    for (const auto& [name, offer] : cases) {
        SCOPED_TRACE(name);
        auto from = sshd.log().size();
        EXPECT_THROW(handshake(sshd, offer), std::runtime_error);
        // sshd has sent its NEWKEYS and waits for ours until we hang up.
        ASSERT_TRUE(sshd.waitForLog("Connection closed by 127.0.0.1", from));
        EXPECT_TRUE(sshd.waitForLog("SSH2_MSG_NEWKEYS sent", from));
        EXPECT_EQ(sshd.log().find(newKeysReceived, from), std::string::npos);
    }
}

TEST(SshdHandshake, OneChangedSignatureByteFailsTheExchange) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd;
    try {
        // Nothing is pinned, so the Ed25519 key is negotiated, as spoil() requires.
        handshake(sshd, {.spoilSignature = true});
        ADD_FAILURE() << "accepted";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.type(), SSHError::ErrorType::invalidExchangeHashSignature);
    }
}

} // namespace
