/*
 * Checks that SSH messages turn into bytes and back without loss, and that bad input ends in the
 * expected way. Most tests go one of two roads: a message built in code is written and read again,
 * or a payload is put together byte by byte and handed to readSSHMessage. The reader has three
 * outcomes, and the tests keep them apart: a message, an empty optional when the body is short or
 * has a form it does not take, and an exception when the number is unknown or the fields
 * contradict each other. The last tests cover the log description of a message and the small
 * container that carries one or two messages.
 */
#include "VornhaleSSH/SSHMessage.hpp"

#include <set>

#include <gtest/gtest.h>

#include "SSHTestKeys.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHMultiMessage.hpp"
#include "VornhaleSSH/SSHPrivateKey.hpp"
#include "VornhaleSSH/SSHWireEncoding.hpp"

using namespace vornhale::ssh;
using vornhale::Bytes;
using Kind = SSHError::ErrorType;
using M = SSHMessage;

namespace {

// Besides giving the bytes, this checks on each call that the count writeSSHMessage returns is the
// number of bytes it added, so every test that writes through it covers the return value too.
ByteBuffer written(const SSHMessage& message) {
    ByteBuffer buffer;
    const std::size_t n = writeSSHMessage(buffer, message);
    EXPECT_EQ(n, buffer.readableBytes());
    return buffer;
}

// Builds a payload by hand, so that a test can hold input the writer would not produce. The head
// starts with the message number and may go on with fixed fields, and the callback appends the
// rest. An empty std::function throws when called, hence the test before the call.
ByteBuffer payload(std::initializer_list<std::uint8_t> head, const std::function<void(ByteBuffer&)>& rest = {}) {
    ByteBuffer b{Bytes(head)};
    if (rest) rest(b);
    return b;
}

// The key is generated once per process and then shared. Tests call this several times and compare
// the results, as when a message written with one call is expected to equal one built with
// another, so a fresh key on each call would break them.
const SSHPrivateKey& ed25519() {
    static const SSHPrivateKey key = SSHPrivateKey::generateEd25519();
    return key;
}
const SSHPrivateKey& p384() {
    static const SSHPrivateKey key = SSHPrivateKey::generateECDSA(ECDSACurve::p384);
    return key;
}

// Each list differs from its neighbour where it can, so that a swap of two fields in the writer or
// the reader would show: the two encryption lists, for instance, have one and two names. The
// received payload stays unset here, since the reader is what fills it.
M::KeyExchangeMessage keyExchangeInit() {
    M::KeyExchangeMessage m;
    m.cookie = ByteBuffer(Bytes(16, 0xC0));
    m.keyExchangeAlgorithms = {"curve25519-sha256", "ecdh-sha2-nistp256"};
    m.serverHostKeyAlgorithms = {"ssh-ed25519", "rsa-sha2-512"};
    m.encryptionAlgorithmsClientToServer = {"aes256-gcm@openssh.com"};
    m.encryptionAlgorithmsServerToClient = {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com"};
    m.macAlgorithmsClientToServer = {"hmac-sha2-256"};
    m.macAlgorithmsServerToClient = {"hmac-sha2-256"};
    m.compressionAlgorithmsClientToServer = {"none"};
    m.compressionAlgorithmsServerToClient = {"none"};
    m.firstKexPacketFollows = true;
    return m;
}

// One message of every case but the version line, each with fields set.
std::vector<std::pair<std::string, SSHMessage>> everyMessage() {
    using Request = M::UserAuthRequestMessage;
    using Channel = M::ChannelRequestMessage;
    using Open = M::ChannelOpenMessage;
    // Filler to sign. The tests compare signatures as values and do not verify them, so the digest
    // need not belong to a real exchange.
    const Bytes digest(32, 7);
    const ByteBuffer data(std::string_view("payload bytes"));
    // Two modes rather than one, so that the encoding has to step from one entry to the next.
    SSHTerminalModes modes;
    modes.modeMapping.insert({SSHTerminalModes::Opcode::ECHO, {1}});
    modes.modeMapping.insert({SSHTerminalModes::Opcode::TTY_OP_OSPEED, {38400}});
    return {
        {"disconnect", M::DisconnectMessage{11, "bye", "en"}},
        {"ignore", M::IgnoreMessage{data}},
        {"unimplemented", M::UnimplementedMessage{42}},
        {"debug", M::DebugMessage{true, "note", "en"}},
        {"serviceRequest", M::ServiceRequestMessage{"ssh-userauth"}},
        {"serviceAccept", M::ServiceAcceptMessage{"ssh-userauth"}},
        {"keyExchange", keyExchangeInit()},
        {"keyExchangeInit", M::KeyExchangeECDHInitMessage{ByteBuffer(Bytes(32, 9))}},
        {"keyExchangeReply",
         M::KeyExchangeECDHReplyMessage{ed25519().publicKey(), ByteBuffer(Bytes(65, 4)), ed25519().sign(digest), {}}},
        {"userAuthRequest none", Request{"alice", "ssh-connection", Request::None{}}},
        {"userAuthRequest password", Request{"alice", "ssh-connection", Request::Password{"hunter2"}}},
        {"userAuthRequest query", Request{"alice", "ssh-connection", Request::PublicKey{Request::Known{p384().publicKey(), std::nullopt}}}},
        {"userAuthRequest signed",
         Request{"alice", "ssh-connection", Request::PublicKey{Request::Known{ed25519().publicKey(), ed25519().sign(digest)}}}},
        {"userAuthFailure", M::UserAuthFailureMessage{{"publickey", "password"}, true}},
        {"userAuthBanner", M::UserAuthBannerMessage{"welcome", "en"}},
        {"userAuthPKOK", M::UserAuthPKOKMessage{p384().publicKey()}},
        {"globalRequest forward", M::GlobalRequestMessage{true, M::GlobalRequestMessage::TcpipForward{"0.0.0.0", 0}}},
        {"globalRequest cancel", M::GlobalRequestMessage{false, M::GlobalRequestMessage::CancelTcpipForward{"::1", 22}}},
        {"globalRequest unknown", M::GlobalRequestMessage{true, M::GlobalRequestMessage::Unknown{"keepalive@openssh.com", data}}},
        {"requestSuccess", M::RequestSuccessMessage{ByteBuffer(Bytes{0, 0, 0x1F, 0x90})}},
        {"channelOpen session", Open{Open::Session{}, 5, 2097152, 32768}},
        {"channelOpen direct",
         Open{Open::DirectTCPIP{"example.org", 443, vornhale::net::SocketAddress::parse("127.0.0.1", 5555)}, 1, 2, 3}},
        {"channelOpen forwarded",
         Open{Open::ForwardedTCPIP{"0.0.0.0", 8080, vornhale::net::SocketAddress::parse("::1", 40000)}, 4, 5, 6}},
        {"channelOpenConfirmation", M::ChannelOpenConfirmationMessage{1, 2, 3, 4}},
        {"channelOpenFailure", M::ChannelOpenFailureMessage{1, 2, "refused", "en"}},
        {"channelWindowAdjust", M::ChannelWindowAdjustMessage{1, 65536}},
        {"channelData", M::ChannelDataMessage{3, data}},
        {"channelExtendedData", M::ChannelExtendedDataMessage{3, M::ChannelExtendedDataMessage::Code::standardError, data}},
        {"channelEOF", M::ChannelEOFMessage{3}},
        {"channelClose", M::ChannelCloseMessage{3}},
        {"channelRequest env", Channel{3, Channel::Env{"LANG", "C"}, false}},
        {"channelRequest exec", Channel{3, Channel::Exec{"ls"}, true}},
        {"channelRequest exit-status", Channel{3, Channel::ExitStatus{3}, false}},
        {"channelRequest exit-signal", Channel{3, Channel::ExitSignal{"KILL", true, "killed", "en"}, false}},
        {"channelRequest pty-req", Channel{3, Channel::PtyReq{"xterm", 80, 24, 640, 480, modes}, true}},
        {"channelRequest subsystem", Channel{3, Channel::Subsystem{"sftp"}, true}},
        {"channelRequest window-change", Channel{3, Channel::WindowChange{100, 40, 1000, 800}, false}},
        {"channelRequest xon-xoff", Channel{3, Channel::XonXoff{true}, false}},
        {"channelRequest signal", Channel{3, Channel::Signal{"INT"}, false}},
        {"channelRequest shell", Channel{3, Channel::Shell{}, true}},
        {"channelSuccess", M::ChannelSuccessMessage{3}},
        {"channelFailure", M::ChannelFailureMessage{3}},
        {"newKeys", M::NewKeys{}},
        {"userAuthSuccess", M::UserAuthSuccess{}},
        {"requestFailure", M::RequestFailure{}},
    };
}

// A message read back also carries things the sender did not set, such as the payload of a key
// exchange and the host key bytes of a reply. Equality with the built message therefore holds only
// while the comparison leaves those fields out.
TEST(SSHMessage, EveryMessageWritesAndReadsBackEqual) {
    std::set<std::size_t> cases;
    for (const auto& [name, message] : everyMessage()) {
        SCOPED_TRACE(name);
        // Several entries share a case, such as the ten channel requests, and the set counts each
        // index once. A case added to the variant but not to everyMessage does not change this
        // count, so both have to be extended together.
        cases.insert(message.index());
        ByteBuffer buffer = written(message);
        const auto read = readSSHMessage(buffer);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, message);
        EXPECT_EQ(buffer.readableBytes(), 0u);
        // Written again, the same bytes; terminal modes keep no order of their own.
        if (name != "channelRequest pty-req") {
            EXPECT_EQ(written(*read), written(message));
        }
    }
    EXPECT_EQ(cases.size(), 29u);  // every case but the version line
}

// A short body must leave the reader index at 1, past the message number and before the first
// field, however many fields had been read when the bytes ran out. The cuts start at 1, because
// with no bytes there is no number to step over; that input is tried at the end. Messages that
// consist of their number alone, such as newKeys, have no cut to try.
TEST(SSHMessage, CutBodiesGiveNothingWithTheIndexAfterTheNumber) {
    for (const auto& [name, message] : everyMessage()) {
        SCOPED_TRACE(name);
        const Bytes whole = written(message).readableCopy();
        // Bodies that end in "all the rest" read at any length past their fixed fields.
        const bool takesTheRest = name == "requestSuccess" || name == "globalRequest unknown";
        for (std::size_t cut = 1; cut < whole.size(); ++cut) {
            ByteBuffer buffer(std::span<const std::uint8_t>(whole.data(), cut));
            const auto read = readSSHMessage(buffer);
            // A cut inside the trailing bytes still gives a message, with less data. If the cut
            // falls in the fixed fields, as in the name of an unknown global request, the read
            // gives nothing and the checks below apply as usual.
            if (takesTheRest && read) continue;
            ASSERT_FALSE(read) << cut;
            ASSERT_EQ(buffer.readerIndex(), 1u) << cut;
        }
    }
    ByteBuffer empty;
    EXPECT_FALSE(readSSHMessage(empty));
}

// Goes through every value the number byte can hold. A known number with no body must not throw:
// it gives either nothing or, where no body is needed, a message. An unknown one must throw and
// report the number it met.
TEST(SSHMessage, NumbersOutsideTheTableThrowWithTheNumber) {
    const std::set<int> known = {1, 2, 3, 4, 5, 6, 20, 21, 30, 31, 50, 51, 52, 53, 60, 80, 81, 82,
                                 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100};
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int n = 0; n < 256; ++n) {
        ByteBuffer buffer = payload({static_cast<std::uint8_t>(n)});
        if (known.count(n)) {
            EXPECT_NO_THROW(readSSHMessage(buffer)) << n;
            continue;
        }
        try {
            readSSHMessage(buffer);
            ADD_FAILURE() << n;
        } catch (const SSHMessageParsingError& error) {
            EXPECT_EQ(error.kind(), SSHMessageParsingError::Kind::unknownType);
            EXPECT_EQ(error.number(), n);
        }
    }
    // These three have no body, so the single byte is a whole message. The second value of each
    // pair is the position in the SSHMessage variant, which ties this test to the order of its
    // alternatives: moving one means changing these numbers.
    for (auto [number, expected] : {std::pair<std::uint8_t, std::size_t>{21, 27}, {52, 28}, {82, 29}}) {
        ByteBuffer buffer = payload({number});
        const auto read = readSSHMessage(buffer);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->index(), expected);
    }
}

// Unlike the other messages, this one has no number byte in front and no length. The text has 23
// characters, and CR and LF make it 25 bytes.
TEST(SSHMessage, TheVersionLineIsTheTextAndCRLF) {
    ByteBuffer buffer = written(M::Version{"SSH-2.0-Brackenline_1.0"});
    EXPECT_EQ(buffer.readableBytes(), 25u);
    EXPECT_EQ(buffer.readableString(), "SSH-2.0-Brackenline_1.0\r\n");
}

// Round trips cannot notice a mistake that the writer and the reader share, so this compares with
// bytes set down by hand. In the debug message 4 is the number, 1 is the true flag, and the eight
// zeros are the lengths of two empty strings.
TEST(SSHMessage, TransportBodiesAreLaidOutAsTheRFCSays) {
    EXPECT_EQ(written(M::DebugMessage{true, "", ""}).readableCopy(), (Bytes{4, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    const Bytes password = written(M::UserAuthRequestMessage{"u", "s", M::UserAuthRequestMessage::Password{"pw"}}).readableCopy();
    // Each string has a four-byte length in front, so "password" starts with 0, 0, 0, 8. The
    // single 0 after it is the boolean that says no password change is asked for, and then comes
    // the password itself.
    EXPECT_EQ(password, (Bytes{50, 0, 0, 0, 1, 'u', 0, 0, 0, 1, 's', 0, 0, 0, 8, 'p', 'a', 's', 's', 'w', 'o', 'r', 'd', 0,
                               0, 0, 0, 2, 'p', 'w'}));
    // The last string announces two bytes and one follows. Everything before it is complete, so
    // this shows that the final field is checked as well.
    ByteBuffer cutDisconnect = payload({1, 0, 0, 0, 2}, [](ByteBuffer& b) {
        writeSSHString(b, std::string_view("bye"));
        b.writeBytes(Bytes{0, 0, 0, 2, 'e'});
    });
    EXPECT_FALSE(readSSHMessage(cutDisconnect));

    ByteBuffer kex = written(keyExchangeInit());
    // The key exchange body ends in a reserved 32-bit field that is written as zero, so changing
    // the last byte turns it into 1 and touches no list. The reader answers with nothing, not with
    // an exception. Copying the bytes leaves kex unread for the steps below.
    Bytes reservedOne = kex.readableCopy();
    reservedOne.back() = 1;
    ByteBuffer reserved(reservedOne);
    EXPECT_FALSE(readSSHMessage(reserved));
    // The key exchange keeps the peer's own bytes, the whole payload.
    const Bytes sent = kex.readableCopy();
    // The kept payload includes the message number, as the comparison with all the bytes sent
    // shows. Both sides hash these bytes in the key exchange, so encoding the parsed lists again
    // would not do: a peer may have written them in another form.
    const auto read = readSSHMessage(kex);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<M::KeyExchangeMessage>(*read).receivedPayload.readableCopy(), sent);
}

// Splitting ",publickey,,password," at its commas gives five pieces, three of them empty, and the
// two real names remain in their order.
TEST(SSHMessage, EmptyNamesInListsVanish) {
    ByteBuffer buffer = payload({51}, [](ByteBuffer& b) {
        writeSSHString(b, std::string_view(",publickey,,password,"));
        writeSSHBoolean(b, false);
    });
    const auto read = readSSHMessage(buffer);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<M::UserAuthFailureMessage>(*read).authentications, (std::vector<std::string>{"publickey", "password"}));
}

// Writes the part every authentication request shares: number 50, user, service and method name.
// The callback adds what belongs to the method, so each caller shows just the bytes its case is
// about.
ByteBuffer authRequest(std::string_view method, const std::function<void(ByteBuffer&)>& fields) {
    return payload({50}, [&](ByteBuffer& b) {
        writeSSHString(b, std::string_view("alice"));
        writeSSHString(b, std::string_view("ssh-connection"));
        writeSSHString(b, method);
        fields(b);
    });
}

// The key's own encoding goes inside an outer SSH string, which is how it appears in
// authentication messages. The callback returns the count of bytes it wrote.
ByteBuffer blobString(const SSHPublicKey& key) {
    ByteBuffer b;
    writeSSHStringWith(b, [&](ByteBuffer& inner) { return writeSSHHostKey(inner, key); });
    return b;
}

// Takes the buffer by value, so the caller's copy keeps its reader index. When nothing is thrown
// the result is "<no error>", so a comparison with the expected text fails and shows why.
std::string invalidMessageText(ByteBuffer buffer) {
    try {
        readSSHMessage(buffer);
    } catch (const SSHError& error) {
        EXPECT_EQ(error.type(), Kind::invalidSSHMessage);
        return error.diagnostics().value_or("");
    }
    return "<no error>";
}

// Separates forms the reader leaves unread from those it refuses. A password change and a method
// it does not take give an empty optional, an RSA key gives a message of unknown kind, and a key
// that contradicts its announced algorithm throws.
TEST(SSHMessage, UserAuthenticationRequestsReadAsTheirMethodAllows) {
    ByteBuffer change = authRequest("password", [](ByteBuffer& b) {
        // True marks a password change, so two strings follow, the old password and the new one.
        // It is the same flag that is 0 in the plain password request.
        writeSSHBoolean(b, true);
        writeSSHString(b, std::string_view("old"));
        writeSSHString(b, std::string_view("new"));
    });
    EXPECT_FALSE(readSSHMessage(change));
    ByteBuffer keyboard = authRequest("keyboard-interactive", [](ByteBuffer& b) {
        writeSSHString(b, std::string_view(""));
        writeSSHString(b, std::string_view(""));
    });
    EXPECT_FALSE(readSSHMessage(keyboard));

    // An RSA algorithm is not taken apart; its signature is consumed all the same.
    ByteBuffer rsa = authRequest("publickey", [](ByteBuffer& b) {
        // True says that a signature follows the key. The reader has to step over it even though
        // it keeps neither, or bytes would be left behind after the message.
        writeSSHBoolean(b, true);
        writeSSHString(b, std::string_view("rsa-sha2-256"));
        writeSSHString(b, std::string_view("opaque key blob"));
        writeSSHString(b, std::string_view("opaque signature"));
    });
    const auto unknown = readSSHMessage(rsa);
    ASSERT_TRUE(unknown);
    const auto& method = std::get<M::UserAuthRequestMessage::PublicKey>(std::get<M::UserAuthRequestMessage>(*unknown).method);
    EXPECT_TRUE(std::holds_alternative<M::UserAuthRequestMessage::Unknown>(method.type));
    EXPECT_EQ(rsa.readableBytes(), 0u);

    ByteBuffer mismatch = authRequest("publickey", [](ByteBuffer& b) {
        // False means the client is just asking whether the key would do, so no signature follows
        // and the mismatch is the one thing wrong with this request.
        writeSSHBoolean(b, false);
        writeSSHString(b, std::string_view("ssh-ed25519"));
        ByteBuffer blob = blobString(p384().publicKey());
        b.writeBuffer(blob);
    });
    EXPECT_EQ(invalidMessageText(mismatch), "algorithm and key mismatch in user auth request");
}

TEST(SSHMessage, PublicKeyOKAnnouncesOneOfTheFourAlgorithms) {
    const auto pkok = [](std::string_view algorithm, const SSHPublicKey& key) {
        return payload({60}, [&](ByteBuffer& b) {
            writeSSHString(b, algorithm);
            ByteBuffer blob = blobString(key);
            b.writeBuffer(blob);
        });
    };
    // The Ed25519 key does not fit the RSA name either, yet the error speaks of the unsupported
    // type: the algorithm name is judged before the key is compared with it. The next line uses a
    // supported name, so there the comparison is what fails.
    EXPECT_EQ(invalidMessageText(pkok("rsa-sha2-512", ed25519().publicKey())), "unsupported key type in PK_OK");
    EXPECT_EQ(invalidMessageText(pkok("ecdsa-sha2-nistp256", ed25519().publicKey())), "inconsistent key type");
    ByteBuffer good = pkok("ssh-ed25519", ed25519().publicKey());
    EXPECT_EQ(readSSHMessage(good), SSHMessage(M::UserAuthPKOKMessage{ed25519().publicKey()}));
}

// Writing and reading are not symmetric for RSA. The writer puts out a complete signed request,
// while the reader takes all of it but reports an unknown key, so the two messages differ on
// purpose.
TEST(SSHMessage, AnRSAKeySignsInUnderItsOwnVariantAndReadsBackUnknown) {
    vornhale::testing::TempDir dir("vornhale-messages");
    const Bytes der = vornhale::ssh::testing::rsaPKCS1DER(vornhale::ssh::testing::keygen(dir, {"rsa", 2048, "rsa"}));
    const auto key = SSHPrivateKey::rsa(der, SSHRSASignatureAlgorithm::sha256);
    const ByteBuffer data(std::string_view("data"));
    const SSHMessage request = M::UserAuthRequestMessage{
        "alice", "ssh-connection", M::UserAuthRequestMessage::PublicKey{M::UserAuthRequestMessage::Known{key.publicKey(), key.sign(data)}}};
    ByteBuffer buffer = written(request);
    // Parsing goes on in a copy, so the buffer can still be read from its start below. The steps
    // skip the message number, the user and the service.
    ByteBuffer look = buffer;
    look.moveReaderIndexForwardBy(1);
    readSSHString(look);
    readSSHString(look);
    EXPECT_EQ(readSSHStringAsString(look), "publickey");
    readSSHBoolean(look);
    // The request names the signature variant the key was made with, while the blob inside names
    // the key type, "ssh-rsa". Both names are needed, because one RSA key can sign with different
    // hashes.
    EXPECT_EQ(readSSHStringAsString(look), "rsa-sha2-256");
    auto blob = readSSHString(look);
    EXPECT_EQ(readSSHStringAsString(*blob), "ssh-rsa");
    const auto read = readSSHMessage(buffer);
    ASSERT_TRUE(read);
    EXPECT_EQ(buffer.readableBytes(), 0u);
    EXPECT_NE(*read, request);
}

// The expected blob comes from writeSSHHostKey directly, without blobString, so the kept bytes are
// the inside of the string and leave out its four-byte length.
TEST(SSHMessage, TheECDHReplyKeepsTheHostKeyBytesItCameIn) {
    const SSHMessage reply = M::KeyExchangeECDHReplyMessage{p384().publicKey(), ByteBuffer(Bytes(97, 4)),
                                                            p384().sign(Bytes(48, 1)), {}};
    ByteBuffer buffer = written(reply);
    const auto read = readSSHMessage(buffer);
    ASSERT_TRUE(read);
    ByteBuffer blob;
    writeSSHHostKey(blob, p384().publicKey());
    EXPECT_EQ(std::get<M::KeyExchangeECDHReplyMessage>(*read).receivedHostKey, blob);
}

// Known requests are parsed into their fields, while unknown ones keep their name and the raw
// bytes after the reply flag, so that writing them again gives the same payload. Those bytes have
// no length of their own and run to the end of the buffer.
TEST(SSHMessage, GlobalRequestsAndTheirReplies) {
    ByteBuffer forward = payload({80}, [](ByteBuffer& b) {
        writeSSHString(b, std::string_view("tcpip-forward"));
        writeSSHBoolean(b, true);
        writeSSHString(b, std::string_view("0.0.0.0"));
        b.writeInteger<std::uint32_t>(0);
    });
    EXPECT_EQ(readSSHMessage(forward),
              SSHMessage(M::GlobalRequestMessage{true, M::GlobalRequestMessage::TcpipForward{"0.0.0.0", 0}}));
    ByteBuffer unknown = payload({80}, [](ByteBuffer& b) {
        writeSSHString(b, std::string_view("no-more-sessions@openssh.com"));
        writeSSHBoolean(b, false);
        b.writeBytes(Bytes{1, 2, 3, 4});
    });
    const Bytes sent = unknown.readableCopy();
    const auto read = readSSHMessage(unknown);
    ASSERT_TRUE(read);
    const auto& type = std::get<M::GlobalRequestMessage::Unknown>(std::get<M::GlobalRequestMessage>(*read).type);
    EXPECT_EQ(type.name, "no-more-sessions@openssh.com");
    EXPECT_EQ(type.data.readableCopy(), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(written(*read).readableCopy(), sent);
    // The number alone is a complete success reply: its data is whatever follows, and that may be
    // nothing.
    ByteBuffer success = payload({81});
    EXPECT_EQ(std::get<M::RequestSuccessMessage>(*readSSHMessage(success)).buffer.readableBytes(), 0u);
}

// Ports travel as 32-bit integers, so a payload can hold values no port can have, and the checks
// for that are made after reading. The channel number, window and packet size come before the
// fields of the type.
ByteBuffer channelOpen(std::string_view type, std::uint32_t port, std::string_view originator, std::uint32_t originatorPort) {
    return payload({90}, [&](ByteBuffer& b) {
        writeSSHString(b, type);
        b.writeInteger<std::uint32_t>(5);
        b.writeInteger<std::uint32_t>(2097152);
        b.writeInteger<std::uint32_t>(32768);
        writeSSHString(b, std::string_view("example.org"));
        b.writeInteger(port);
        writeSSHString(b, originator);
        b.writeInteger(originatorPort);
    });
}

// Works like invalidMessageText, but expects the other error type, unknownPacketType.
std::string packetTypeText(ByteBuffer buffer) {
    try {
        readSSHMessage(buffer);
    } catch (const SSHError& error) {
        EXPECT_EQ(error.type(), Kind::unknownPacketType);
        return error.diagnostics().value_or("");
    }
    return "<no error>";
}

// A port above 65535 throws even when the other port is good, and the text names both, first the
// host's and then the originator's: 80 and 65536 in the second case, one past the limit.
TEST(SSHMessage, ChannelOpensCheckTheirTypeAndPorts) {
    ByteBuffer session = payload({90}, [](ByteBuffer& b) {
        writeSSHString(b, std::string_view("session"));
        b.writeInteger<std::uint32_t>(5);
        b.writeInteger<std::uint32_t>(2097152);
        b.writeInteger<std::uint32_t>(32768);
    });
    EXPECT_EQ(readSSHMessage(session), SSHMessage(M::ChannelOpenMessage{M::ChannelOpenMessage::Session{}, 5, 2097152, 32768}));
    EXPECT_EQ(packetTypeText(channelOpen("direct-tcpip", 70000, "127.0.0.1", 22)), "Invalid port values: 70000 22");
    EXPECT_EQ(packetTypeText(channelOpen("forwarded-tcpip", 80, "127.0.0.1", 65536)), "Invalid port values: 80 65536");
    EXPECT_EQ(packetTypeText(channelOpen("x11", 0, "", 0)), "Channel request with x11");
    // The originator has to be a numeric address, so "localhost" fails in the address parser and
    // its own exception type comes through. The target host may be a name, as "example.org" is
    // here.
    ByteBuffer named = channelOpen("direct-tcpip", 443, "localhost", 22);
    EXPECT_THROW(readSSHMessage(named), vornhale::net::SocketAddressError);
}

// A code other than 1 gives an empty optional although the body is complete, so a caller cannot
// tell it from a short message by the result alone.
TEST(SSHMessage, ExtendedDataTakesTheStandardErrorCodeOnly) {
    for (std::uint32_t code : {1u, 2u, 0u}) {
        ByteBuffer buffer = payload({95, 0, 0, 0, 3}, [&](ByteBuffer& b) {
            b.writeInteger(code);
            writeSSHString(b, std::string_view("oops"));
        });
        const auto read = readSSHMessage(buffer);
        EXPECT_EQ(read.has_value(), code == 1) << code;
    }
}

// The channel number 3 stands in the head as four bytes. What is passed as rest is appended
// without a length, so the caller supplies the fields already encoded.
ByteBuffer channelRequest(std::string_view type, bool wantReply, const Bytes& rest = {}) {
    return payload({98, 0, 0, 0, 3}, [&](ByteBuffer& b) {
        writeSSHString(b, type);
        writeSSHBoolean(b, wantReply);
        b.writeBytes(rest);
    });
}

TEST(SSHMessage, ChannelRequestsReadTheirFields) {
    ByteBuffer status = channelRequest("exit-status", false, {0, 0, 0, 3});
    EXPECT_EQ(readSSHMessage(status),
              SSHMessage(M::ChannelRequestMessage{3, M::ChannelRequestMessage::ExitStatus{3}, false}));
    EXPECT_EQ(written(M::ChannelRequestMessage{3, M::ChannelRequestMessage::Shell{}, true}), channelRequest("shell", true));
    const ByteBuffer change = written(M::ChannelRequestMessage{3, M::ChannelRequestMessage::WindowChange{1, 2, 3, 4}, false});
    // The four sizes are 32-bit integers, 4 times 4 bytes, on top of a request with the same name
    // and no fields.
    EXPECT_EQ(change.readableBytes(), channelRequest("window-change", false).readableBytes() + 16);
}

TEST(SSHMessage, AnUnrecognisedChannelRequestReadsAsUnknownWithOrWithoutData) {
    // Without data, and with data of its own: both are one request the channel refuses,
    // and the packet ends where the request does.
    for (const Bytes& data : {Bytes{}, Bytes{1, 2, 3, 4}}) {
        ByteBuffer buffer = channelRequest("keepalive@vendor.example", true, data);
        const auto read = readSSHMessage(buffer);
        ASSERT_TRUE(read) << data.size();
        // Neither the name nor the data shows in the result, unlike an unknown global request. The
        // channel number and the reply flag do remain, and they are what is needed to answer with
        // a failure.
        EXPECT_EQ(*read, SSHMessage(M::ChannelRequestMessage{3, M::ChannelRequestMessage::Unknown{}, true}));
        EXPECT_EQ(buffer.readableBytes(), 0u) << data.size();
    }
}

// The broken part sits inside a string whose own length is right, so more input could not complete
// it. That is why the read throws here instead of giving nothing as it does for a short body.
TEST(SSHMessage, MalformedTerminalModesEndTheRead) {
    ByteBuffer pty = payload({98, 0, 0, 0, 3}, [](ByteBuffer& b) {
        writeSSHString(b, std::string_view("pty-req"));
        writeSSHBoolean(b, true);
        writeSSHString(b, std::string_view("xterm"));
        for (int i = 0; i < 4; ++i) b.writeInteger<std::uint32_t>(1);
        // One opcode byte and three bytes after it, where the argument takes four.
        writeSSHString(b, std::span<const std::uint8_t>(Bytes{53, 0, 0, 1}));
    });
    try {
        readSSHMessage(pty);
        ADD_FAILURE();
    } catch (const SSHError& error) {
        EXPECT_EQ(error.description(),
                  "SSHError.protocolViolation: Protocol ssh-connection violated due to invalid encoded terminal modes");
    }
}

// Descriptions end up in text that people read, so they must not reveal a password, repeat channel
// data or let a peer's text break the line.
TEST(SSHMessage, TheDescriptionShowsNoSecretAndNoPayload) {
    const std::string password = "correct horse battery staple";
    const std::string request = describe(M::UserAuthRequestMessage{"alice", "ssh-connection", M::UserAuthRequestMessage::Password{password}});
    EXPECT_EQ(request.find(password), std::string::npos) << request;
    EXPECT_NE(request.find("<redacted>"), std::string::npos) << request;
    EXPECT_NE(request.find("\"alice\""), std::string::npos) << request;

    const std::string secret(1 << 20, 'Z');
    const std::string data = describe(M::ChannelDataMessage{3, ByteBuffer(std::string_view(secret))});
    // 1 << 20 is 1048576, and that count stands in for the data.
    EXPECT_EQ(data, "channelData(recipientChannel: 3, data: <1048576 bytes>)");

    const std::string key = describe(M::UserAuthPKOKMessage{ed25519().publicKey()});
    EXPECT_EQ(key, "userAuthPKOK(key: ssh-ed25519 " + ed25519().publicKey().fingerprint() + ")");

    // A text from the peer: control characters escaped, cut at 200 characters.
    const std::string banner = describe(M::UserAuthBannerMessage{"line\none\x1B[31m" + std::string(500, 'x'), "en"});
    EXPECT_EQ(banner.find('\n'), std::string::npos);
    EXPECT_EQ(banner.find('\x1B'), std::string::npos);
    EXPECT_NE(banner.find("line\\none\\u{1B}[31m"), std::string::npos) << banner;
    EXPECT_EQ(banner.find(std::string(201, 'x')), std::string::npos);

    // The whole stays within 1,000 characters, whatever the peer sends.
    M::KeyExchangeMessage many = keyExchangeInit();
    // One hundred names of one hundred characters come to 10,000, ten times the limit, from a
    // single list.
    many.keyExchangeAlgorithms.assign(100, std::string(100, 'k'));
    const std::string kex = describe(many);
    EXPECT_LE(kex.size(), 1000u + 2);
    // Searching backwards from position 0 can match nowhere but at the start, so this tests for a
    // prefix: the shortening must take from the end.
    EXPECT_EQ(kex.rfind("keyExchange(cookie: <16 bytes>", 0), 0u);
}

TEST(SSHMultiMessage, KeepsOrderAndCount) {
    const SSHMessage a = M::NewKeys{};
    const SSHMessage b = M::ChannelEOFMessage{1};
    const SSHMultiMessage one(a);
    const SSHMultiMessage two(a, b);
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(two.size(), 2u);
    std::vector<SSHMessage> seen(two.begin(), two.end());
    EXPECT_EQ(seen, (std::vector<SSHMessage>{a, b}));
    EXPECT_EQ(std::vector<SSHMessage>(one.begin(), one.end()), std::vector<SSHMessage>{a});
    // Equality depends on the order of the messages as well as on their number.
    EXPECT_NE(two, SSHMultiMessage(b, a));
    EXPECT_NE(one, two);
    EXPECT_EQ(two, SSHMultiMessage(a, b));
    ByteBuffer direct;
    ByteBuffer through;
    // Writing through the container must add the same bytes, and return the same count, as writing
    // its one message directly.
    EXPECT_EQ(writeEncryptablePayload(through, {b}), writeSSHMessage(direct, b));
    EXPECT_EQ(through, direct);
}

using SSHMultiMessageDeathTest = ::testing::Test;

// GoogleTest runs suites whose name ends in DeathTest before the others. The threadsafe style
// starts the test program afresh for each death check instead of going on from a fork, which
// matters once other threads exist.
TEST_F(SSHMultiMessageDeathTest, ReadingPastItsMessagesStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_DEATH looks for its text in the standard error of the dying process, so this has to
    // be set before the checks run.
    setenv("VORNHALE_LOG_STDERR", "1", 1);
    const SSHMultiMessage one{SSHMessage(M::NewKeys{})};
    // With one message the last valid position is 0, so 1 is the first that must stop the process.
    // The iterator is held to the same bound: it may reach the end but not step beyond it.
    EXPECT_DEATH((void)one[1], "multi-message position past its messages");
    EXPECT_DEATH(
        {
            auto it = one.end();
            ++it;
        },
        "stepped past its end");
}

} // namespace
