/*
 * Runs client and server KEXINIT messages through negotiation, guess checking and the building of
 * the exchange hash input, and compares the outcomes with worked tables. A row holds name lists,
 * kexinit turns them into a message, and the code under test gets two such messages. Rows that
 * succeed are checked down to the identity of the scheme object, rows that fail down to the error
 * type. The last test starts from raw payload bytes instead, because what it checks is lost once a
 * message has been parsed and written again.
 */
#include "VornhaleSSH/SSHKeyExchangeNegotiation.hpp"
#include "VornhaleSSH/AESGCM/AES128GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/AESGCM/AES256GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"

#include <gtest/gtest.h>

using namespace vornhale::ssh;
using Names = std::vector<std::string>;
using Scheme = SSHTransportProtection::Scheme;

namespace {

const char* const gcm128 = "aes128-gcm@openssh.com";
const char* const gcm256 = "aes256-gcm@openssh.com";

// Returns the bundled scheme itself rather than a copy, so tests can compare its address with what
// negotiate hands back. An unknown cipher throws, so a typo in a table cannot pass as a missing
// scheme.
const Scheme& schemeNamed(std::string_view cipher) {
    for (const auto* s : bundledTransportProtectionSchemes())
        if (s->cipherName == cipher) return *s;
    throw std::logic_error("no scheme");
}

// Two default sets negotiate successfully with each other, so a test names just the lists it wants
// to differ. With {.kex = {}} the key exchange list is empty while host keys, ciphers and MACs
// keep their defaults.
struct Lists {
    Names kex = {"curve25519-sha256"};
    Names hostKeys = {"ssh-ed25519"};
    Names ciphersToServer = {gcm128};
    Names ciphersToClient = {gcm128};
    Names macsToServer = {"hmac-sha2-256"};
    Names macsToClient = {"hmac-sha2-256"};
};

SSHMessage::KeyExchangeMessage kexinit(const Lists& l) {
    SSHMessage::KeyExchangeMessage m;
    // A fixed cookie of 16 bytes, the size the protocol gives it, keeps the message the same from
    // run to run.
    m.cookie = ByteBuffer(std::string_view("0123456789abcdef"));
    m.keyExchangeAlgorithms = l.kex;
    m.serverHostKeyAlgorithms = l.hostKeys;
    m.encryptionAlgorithmsClientToServer = l.ciphersToServer;
    m.encryptionAlgorithmsServerToClient = l.ciphersToClient;
    m.macAlgorithmsClientToServer = l.macsToServer;
    m.macAlgorithmsServerToClient = l.macsToClient;
    m.compressionAlgorithmsClientToServer = m.compressionAlgorithmsServerToClient = {"none"};
    return m;
}

struct Case {
    const char* what;
    Lists client;
    Lists server;
    // Empty when negotiation fails.
    std::string kex;
    std::string hostKey;
    // One name stands for both directions, as the result carries a single protection.
    std::string cipher;
};

// In the row with different MACs, client to server settles on hmac-sha2-256, while the other
// direction takes the client's first name, hmac-sha2-512, which the server also has. Both
// directions have a match, yet the row fails because the matches differ. The row with different
// ciphers works likewise, with AES-128 one way and AES-256 the other.
TEST(SSHKeyExchangeNegotiation, TheClientOrdersAndTheServerAdmits) {
    const Case cases[] = {
        {"both offer the same", {}, {}, "curve25519-sha256", "ssh-ed25519", gcm128},
        {"the client's order wins over the server's",
         {{"ecdh-sha2-nistp256", "curve25519-sha256"}, {"ecdsa-sha2-nistp256", "ssh-ed25519"}, {gcm256, gcm128}, {gcm256, gcm128}},
         {{"curve25519-sha256", "ecdh-sha2-nistp256"}, {"ssh-ed25519", "ecdsa-sha2-nistp256"}, {gcm128, gcm256}, {gcm128, gcm256}},
         "ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", gcm256},
        {"names the server lacks are passed over",
         {{"sntrup761x25519-sha512@openssh.com", "ecdh-sha2-nistp384"}, {"rsa-sha2-512", "ssh-ed25519"}, {"chacha20-poly1305@openssh.com", gcm256}, {"chacha20-poly1305@openssh.com", gcm256}},
         {{"ecdh-sha2-nistp384"}, {"ssh-ed25519"}, {gcm256}, {gcm256}},
         "ecdh-sha2-nistp384", "ssh-ed25519", gcm256},
        {"names compare case-sensitively", {{"Curve25519-sha256"}}, {}, "", "", ""},
        {"no common key exchange", {{"ecdh-sha2-nistp521"}}, {}, "", "", ""},
        {"no common host key for any exchange", {{"curve25519-sha256", "ecdh-sha2-nistp256"}, {"ssh-ed25519"}},
         {{"curve25519-sha256", "ecdh-sha2-nistp256"}, {"rsa-sha2-512"}}, "", "", ""},
        {"no common cipher", {}, {.ciphersToServer = {"aes128-ctr"}, .ciphersToClient = {"aes128-ctr"}}, "", "", ""},
        {"a missing MAC does not try the next cipher", {.ciphersToServer = {gcm256, gcm128}, .ciphersToClient = {gcm256, gcm128}},
         {.ciphersToServer = {gcm256, gcm128}, .ciphersToClient = {gcm256, gcm128}, .macsToServer = {"hmac-sha2-512"}, .macsToClient = {"hmac-sha2-512"}},
         "", "", ""},
        {"the two directions pick different ciphers", {.ciphersToServer = {gcm128, gcm256}, .ciphersToClient = {gcm256, gcm128}},
         {.ciphersToServer = {gcm128, gcm256}, .ciphersToClient = {gcm128, gcm256}}, "", "", ""},
        {"the two directions pick different MACs", {.macsToServer = {"hmac-sha2-256"}, .macsToClient = {"hmac-sha2-512", "hmac-sha2-256"}},
         {.macsToServer = {"hmac-sha2-256", "hmac-sha2-512"}, .macsToClient = {"hmac-sha2-256", "hmac-sha2-512"}}, "", "", ""},
        {"a shared cipher we have no scheme for", {.ciphersToServer = {"aes128-ctr"}, .ciphersToClient = {"aes128-ctr"}},
         {.ciphersToServer = {"aes128-ctr"}, .ciphersToClient = {"aes128-ctr"}}, "", "", ""},
        {"empty lists share nothing", {.kex = {}}, {.kex = {}}, "", "", ""},
    };
    const auto& schemes = bundledTransportProtectionSchemes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kex.empty()) {
            // A plain try block gives access to the error's type and diagnostics. If negotiate
            // returns, the failure is recorded and the remaining rows still run.
            try {
                SSHKeyExchangeNegotiation::negotiate(kexinit(c.client), kexinit(c.server), schemes);
                ADD_FAILURE() << "negotiated";
            } catch (const SSHError& e) {
                EXPECT_EQ(e.type(), SSHError::ErrorType::keyExchangeNegotiationFailure);
                EXPECT_FALSE(e.diagnostics().has_value());
            }
            continue;
        }
        const auto result = SSHKeyExchangeNegotiation::negotiate(kexinit(c.client), kexinit(c.server), schemes);
        EXPECT_EQ(result.negotiatedKeyExchangeAlgorithm, c.kex);
        EXPECT_EQ(result.negotiatedHostKeyAlgorithm, c.hostKey);
        // A null pointer ends the test here. The next check compares addresses, so a copy of the
        // right scheme would not pass.
        ASSERT_NE(result.negotiatedProtection, nullptr);
        EXPECT_EQ(result.negotiatedProtection, &schemeNamed(c.cipher));
    }
}

TEST(SSHKeyExchangeNegotiation, OnlyOurSchemesInOurOrderAreChosen) {
    const Lists both{.ciphersToServer = {gcm128, gcm256}, .ciphersToClient = {gcm128, gcm256}};
    const Scheme* only256[] = {&schemeNamed(gcm256)};
    // The cipher is negotiated first; a scheme list without it fails rather than picking another.
    EXPECT_THROW(SSHKeyExchangeNegotiation::negotiate(kexinit(both), kexinit(both), only256), SSHError);
    // Moving gcm256 to the front of the client's list is enough to succeed, although the server's
    // list still starts with gcm128 and the scheme list is unchanged.
    const Lists prefers256{.ciphersToServer = {gcm256, gcm128}, .ciphersToClient = {gcm256, gcm128}};
    EXPECT_EQ(SSHKeyExchangeNegotiation::negotiate(kexinit(prefers256), kexinit(both), only256).negotiatedProtection,
              only256[0]);
}

// The first names alone decide. In the second row the host key lists differ after ssh-ed25519 and
// the guess still holds. In the third row curve25519-sha256 is shared, but the peer put
// ecdh-sha2-nistp256 first, so the guess is wrong. Without the flag there is no guess to be wrong,
// whatever the lists say.
TEST(SSHKeyExchangeNegotiation, AGuessIsWrongWhenEitherFirstChoiceDiffers) {
    struct GuessCase {
        const char* what;
        bool follows;
        Names peerKex;
        Names peerHostKeys;
        bool wrong;
    };
    const Lists ours{.kex = {"curve25519-sha256", "ecdh-sha2-nistp256"}, .hostKeys = {"ssh-ed25519", "rsa-sha2-512"}};
    const GuessCase cases[] = {
        {"no guess follows", false, {"ecdh-sha2-nistp256"}, {"rsa-sha2-512"}, false},
        {"the same first choices", true, {"curve25519-sha256"}, {"ssh-ed25519", "ecdsa-sha2-nistp256"}, false},
        {"another first key exchange", true, {"ecdh-sha2-nistp256", "curve25519-sha256"}, {"ssh-ed25519"}, true},
        {"another first host key", true, {"curve25519-sha256"}, {"rsa-sha2-512", "ssh-ed25519"}, true},
        {"an empty list against ours", true, {}, {"ssh-ed25519"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto peer = kexinit({.kex = c.peerKex, .hostKeys = c.peerHostKeys});
        peer.firstKexPacketFollows = c.follows;
        EXPECT_EQ(SSHKeyExchangeNegotiation::peerGuessIsWrong(kexinit(ours), peer), c.wrong);
    }
    // Two empty lists count as the same choice.
    auto emptyPeer = kexinit({.kex = {}, .hostKeys = {}});
    emptyPeer.firstKexPacketFollows = true;
    EXPECT_FALSE(SSHKeyExchangeNegotiation::peerGuessIsWrong(kexinit({.kex = {}, .hostKeys = {}}), emptyPeer));
}

// A KEXINIT payload laid out by hand, as a peer might: `lists` are the ten name-lists as sent.
ByteBuffer kexinitPayload(const std::vector<std::string_view>& lists, std::uint8_t follows) {
    // Lists go in as raw text, so stray commas reach the reader untouched, and the flag goes in as
    // a whole byte, so values other than 0 and 1 can be sent. The caller must pass ten lists,
    // since nothing here counts them.
    ByteBuffer b;
    // 20 is the message number of KEXINIT in the SSH transport protocol. The 16 bytes after it
    // take the cookie's place.
    b.writeInteger<std::uint8_t>(20);
    writeSSHPaddingBytes(b, 16);
    for (auto list : lists) writeSSHString(b, list);
    b.writeInteger<std::uint8_t>(follows);
    // The reserved field that closes a KEXINIT.
    b.writeInteger<std::uint32_t>(0);
    return b;
}

// A peer hashes the bytes it sent. If we rebuilt its payload from the parsed fields, a flag of 2
// would come out as 1 and the two sides would get different exchange hashes. The row with the
// trailing comma has flag 1, which is already canonical, so the comma alone makes the difference
// there.
TEST(SSHKeyExchangeNegotiation, TheExchangeHashTakesThePeersKexinitAsItCame) {
    const std::string_view usual[] = {"curve25519-sha256,ecdh-sha2-nistp256", "ssh-ed25519", gcm128, gcm128,
                                      "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""};
    std::vector<std::string_view> emptyName(std::begin(usual), std::end(usual));
    emptyName[0] = "curve25519-sha256,,ecdh-sha2-nistp256";
    std::vector<std::string_view> trailingComma(std::begin(usual), std::end(usual));
    trailingComma[1] = "ssh-ed25519,";
    struct PeerCase {
        const char* what;
        std::vector<std::string_view> lists;
        std::uint8_t follows;
        bool canonical;
    };
    const PeerCase cases[] = {
        {"as we would write it", {std::begin(usual), std::end(usual)}, 0, true},
        {"a guess flag of 2, which reads as true", {std::begin(usual), std::end(usual)}, 2, false},
        {"an empty name between two", emptyName, 0, false},
        {"a comma after the last name", trailingComma, 1, false},
    };
    auto ours = kexinit({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto sent = kexinitPayload(c.lists, c.follows);
        // The reader gets its own copy, so the sent bytes stay whole for the comparisons below.
        auto wire = sent;
        auto read = readSSHMessage(wire);
        ASSERT_TRUE(read.has_value());
        const auto& peer = std::get<SSHMessage::KeyExchangeMessage>(*read);
        EXPECT_EQ(peer.firstKexPacketFollows, c.follows != 0);
        ByteBuffer rewritten;
        writeSSHMessage(rewritten, peer);
        // Checks the premise of the row. If a spoilt payload came back byte for byte, the hash
        // check below could not tell received bytes from rewritten ones.
        EXPECT_EQ(rewritten == sent, c.canonical);

        ByteBuffer ourPayload;
        writeSSHMessage(ourPayload, ours);
        // The client's KEXINIT comes before the server's, whichever of them is ours. Our message
        // was never read from the wire, so its expected bytes are those writeSSHMessage produces,
        // while the peer's are the ones it sent.
        for (bool weAreClient : {true, false}) {
            ByteBuffer expected;
            writeSSHString(expected, weAreClient ? ourPayload : sent);
            writeSSHString(expected, weAreClient ? sent : ourPayload);
            ByteBuffer hashed;
            if (weAreClient)
                appendKeyExchangeInits(hashed, ours, peer);
            else
                appendKeyExchangeInits(hashed, peer, ours);
            EXPECT_EQ(hashed, expected);
        }
    }
}

} // namespace
