#include "VornhaleSSH/AESGCM/AES128GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/AESGCM/AES256GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/EllipticCurveKeyExchange.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHKeyExchangeNegotiation.hpp"
#include "VornhaleSSH/SSHPacketParser.hpp"
#include "VornhaleSSH/SSHPacketSerializer.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"
#include "support/SshdServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace vornhale::ssh;
using vornhale::testing::SshdServer;

namespace {

const char* const ourVersion = "SSH-2.0-Brackenline_1.0";

// A blocking loopback connection with a receive timeout, so a stuck peer fails the test.
class Connection {
public:
    explicit Connection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect to sshd");
    }
    ~Connection() { ::close(fd_); }

    void send(const ByteBuffer& bytes) {
        auto data = bytes.readableCopy();
        std::size_t sent = 0;
        while (sent < data.size()) {
            auto n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send to sshd");
            sent += static_cast<std::size_t>(n);
        }
    }
    // The next message, reading as needed.
    SSHMessage next(SSHPacketParser& parser) {
        for (;;) {
            if (auto m = parser.nextPacket()) return *m;
            std::uint8_t chunk[16384];
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) throw std::runtime_error("sshd closed the connection or went quiet");
            ByteBuffer b{std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n))};
            parser.append(b);
        }
    }

private:
    int fd_ = -1;
};

struct Offer {
    std::string kex;
    std::string cipher;
    std::string hostKeyAlgorithm;
};

const ECDHCurve& curveFor(const std::string& name) {
    for (auto* c : {&ECDHCurve::curve25519, &ECDHCurve::p256, &ECDHCurve::p384, &ECDHCurve::p521})
        for (const auto& n : c->algorithmNames)
            if (n == name) return *c;
    throw std::logic_error("no curve " + name);
}

const SSHTransportProtection::Scheme& schemeFor(const std::string& cipher) {
    for (auto* s : bundledTransportProtectionSchemes())
        if (s->cipherName == cipher) return *s;
    throw std::logic_error("no scheme " + cipher);
}

SSHMessage::KeyExchangeMessage kexinit(const Offer& offer) {
    SSHMessage::KeyExchangeMessage m;
    ByteBuffer cookie;
    writeSSHPaddingBytes(cookie, 16);
    m.cookie = cookie;
    m.keyExchangeAlgorithms = {offer.kex};
    m.serverHostKeyAlgorithms = {offer.hostKeyAlgorithm};
    m.encryptionAlgorithmsClientToServer = m.encryptionAlgorithmsServerToClient = {offer.cipher};
    m.macAlgorithmsClientToServer = m.macAlgorithmsServerToClient = {"hmac-sha2-256"};
    m.compressionAlgorithmsClientToServer = m.compressionAlgorithmsServerToClient = {"none"};
    return m;
}

// Version exchange, KEXINIT, ECDH, NEWKEYS both ways, then SERVICE_REQUEST "ssh-userauth":
// sshd's SERVICE_ACCEPT comes sealed under its keys in answer to ours, so both directions work.
// Returns the host key sshd signed with.
SSHPublicKey handshake(const SshdServer& sshd, const Offer& offer, bool spoilSignature = false) {
    Connection connection(sshd.port());
    SSHPacketSerializer serializer;
    SSHPacketParser parser(false, 131072 + 1024);
    ByteBuffer out;
    serializer.serialize(SSHMessage::Version{ourVersion}, out);
    auto ours = kexinit(offer);
    serializer.serialize(ours, out);
    connection.send(out);

    auto version = std::get<SSHMessage::Version>(connection.next(parser)).text;
    EXPECT_TRUE(version.starts_with("SSH-2.0-OpenSSH_")) << version;
    auto theirs = std::get<SSHMessage::KeyExchangeMessage>(connection.next(parser));
    // What sshd offered decodes and writes back byte for byte.
    ByteBuffer rewritten;
    writeSSHMessage(rewritten, theirs);
    EXPECT_EQ(rewritten, theirs.receivedPayload);
    const auto negotiated =
        SSHKeyExchangeNegotiation::negotiate(ours, theirs, bundledTransportProtectionSchemes());
    EXPECT_EQ(negotiated.negotiatedKeyExchangeAlgorithm, offer.kex);
    EXPECT_EQ(negotiated.negotiatedHostKeyAlgorithm, offer.hostKeyAlgorithm);
    EXPECT_EQ(negotiated.negotiatedProtection, &schemeFor(offer.cipher));

    ByteBuffer exchangeBytes;
    exchangeBytes.reserveCapacity(1024);
    writeSSHString(exchangeBytes, std::string_view(ourVersion));
    writeSSHString(exchangeBytes, std::string_view(version));
    appendKeyExchangeInits(exchangeBytes, ours, theirs);

    const auto& scheme = schemeFor(offer.cipher);
    EllipticCurveKeyExchange exchange(curveFor(offer.kex), SSHRole::client, std::nullopt);
    out.clear();
    serializer.serialize(SSHMessage::KeyExchangeECDHInitMessage{exchange.makeClientPublicKey()}, out);
    connection.send(out);
    auto reply = std::get<SSHMessage::KeyExchangeECDHReplyMessage>(connection.next(parser));
    if (spoilSignature) {
        auto& ed25519 = std::get<SSHSignature::Ed25519>(reply.signature.backingSignature);
        auto bytes = ed25519.bytes();
        bytes[10] ^= 0x01;
        ed25519.rawBytes = bytes;
    }
    auto result = exchange.acceptServerReply(reply, exchangeBytes, scheme.expectedKeySizes);
    std::shared_ptr<SSHTransportProtection> protection = scheme.make(result.keys);

    EXPECT_TRUE(std::holds_alternative<SSHMessage::NewKeys>(connection.next(parser)));
    parser.installInboundProtection(protection);
    out.clear();
    serializer.serialize(SSHMessage::NewKeys{}, out);
    serializer.installOutboundProtection(protection);
    serializer.serialize(SSHMessage::ServiceRequestMessage{"ssh-userauth"}, out);
    connection.send(out);
    for (;;) {
        auto m = connection.next(parser);
        // sshd may send its extension info first.
        if (auto* accept = std::get_if<SSHMessage::ServiceAcceptMessage>(&m)) {
            EXPECT_EQ(accept->service, "ssh-userauth");
            break;
        }
    }
    return reply.hostKey;
}

// sshd's log names `name` as a whole word after `from` (so "curve25519-sha256" is not its
// libssh twin).
bool logNames(const SshdServer& sshd, const std::string& prefix, const std::string& name, std::size_t from) {
    if (!sshd.waitForLog(prefix + name, from)) return false;
    auto log = sshd.log();
    for (auto at = log.find(prefix + name, from); at != std::string::npos; at = log.find(prefix + name, at + 1)) {
        auto end = at + prefix.size() + name.size();
        if (end == log.size() || log[end] == ' ' || log[end] == '\r' || log[end] == '\n') return true;
    }
    return false;
}

SSHPublicKey publicKeyOf(const SshdServer& sshd, const std::string& kind) {
    return SSHPublicKey::fromOpenSSH(vornhale::testing::readText(sshd.hostKey(kind).string() + ".pub"));
}

TEST(SshdHandshake, EveryKeyExchangeAndCipherCompletesWithSshd) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd;
    for (std::string kex : {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                            "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"}) {
        for (std::string cipher : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com"}) {
            SCOPED_TRACE(kex + " " + cipher);
            auto from = sshd.log().size();
            auto key = handshake(sshd, {kex, cipher, "ssh-ed25519"});
            EXPECT_EQ(key, publicKeyOf(sshd, "ed25519"));
            EXPECT_TRUE(logNames(sshd, "kex: algorithm: ", kex, from)) << kex;
            EXPECT_TRUE(sshd.waitForLog("cipher: " + cipher, from)) << cipher;
        }
    }
}

TEST(SshdHandshake, EveryHostKeySshdServesSignsTheExchange) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd;
    const std::pair<const char*, const char*> cases[] = {{"ssh-ed25519", "ed25519"},
                                                         {"ecdsa-sha2-nistp256", "ecdsa256"},
                                                         {"ecdsa-sha2-nistp384", "ecdsa384"},
                                                         {"ecdsa-sha2-nistp521", "ecdsa521"},
                                                         {"rsa-sha2-512", "rsa"},
                                                         {"rsa-sha2-256", "rsa"}};
    for (auto [algorithm, kind] : cases) {
        SCOPED_TRACE(algorithm);
        auto from = sshd.log().size();
        auto key = handshake(sshd, {"curve25519-sha256", "aes256-gcm@openssh.com", algorithm});
        EXPECT_EQ(key, publicKeyOf(sshd, kind));
        EXPECT_TRUE(logNames(sshd, "kex: host key algorithm: ", algorithm, from));
    }
}

TEST(SshdHandshake, AnSshdWithoutOurAlgorithmsFailsNegotiation) {
    VORNHALE_REQUIRE_SSHD();
    const std::pair<const char*, Offer> cases[] = {
        {"Ciphers aes128-ctr", {"curve25519-sha256", "aes128-gcm@openssh.com", "ssh-ed25519"}},
        {"MACs hmac-sha2-512", {"curve25519-sha256", "aes128-gcm@openssh.com", "ssh-ed25519"}},
        {"KexAlgorithms diffie-hellman-group14-sha256", {"curve25519-sha256", "aes128-gcm@openssh.com", "ssh-ed25519"}},
    };
    for (const auto& [line, offer] : cases) {
        SCOPED_TRACE(line);
        SshdServer sshd({line});
        try {
            handshake(sshd, offer);
            ADD_FAILURE() << "negotiated";
        } catch (const SSHError& e) {
            EXPECT_EQ(e.type(), SSHError::ErrorType::keyExchangeNegotiationFailure);
        }
    }
}

TEST(SshdHandshake, OneChangedSignatureByteFailsTheExchange) {
    VORNHALE_REQUIRE_SSHD();
    SshdServer sshd;
    try {
        handshake(sshd, {"curve25519-sha256", "aes128-gcm@openssh.com", "ssh-ed25519"}, true);
        ADD_FAILURE() << "accepted";
    } catch (const SSHError& e) {
        EXPECT_EQ(e.type(), SSHError::ErrorType::invalidExchangeHashSignature);
    }
}

} // namespace
