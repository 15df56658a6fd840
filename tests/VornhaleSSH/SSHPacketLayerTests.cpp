/*
 * Checks the SSH packet layer by driving the parser and the serializer directly, with no socket
 * between them. Text or packets, built by hand or by the serializer, are appended to a parser, and
 * nextPacket is then called for messages or errors. The helpers turn exceptions into comparable
 * values and derive fixed key sets. Sealed tests give one end a key set and the other its mirror
 * image, after the identification line has passed in clear. Sequence numbers, buffer positions and
 * phases are checked beside the messages, since later packets depend on them.
 */
#include "VornhaleSSH/AESGCM/AES128GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/AESGCM/AES256GCMOpenSSHTransportProtection.hpp"
#include "VornhaleSSH/CryptoError.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHPacketParser.hpp"
#include "VornhaleSSH/SSHPacketSerializer.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace vornhale::ssh;
using vornhale::Bytes;
using Kind = SSHError::ErrorType;

namespace {

ByteBuffer bytesOf(std::string_view text) { return ByteBuffer(text); }

// The text goes through a named local because append is given a modifiable buffer, here and in the
// other overload.
void feed(SSHPacketParser& parser, std::string_view text) {
    auto b = bytesOf(text);
    parser.append(b);
}

// Appends a copy, so the caller's buffer keeps its contents and can be fed to several parsers or
// compared later. A test that reuses the buffer for new output must therefore clear it itself.
void feed(SSHPacketParser& parser, const ByteBuffer& bytes) {
    auto b = bytes;
    parser.append(b);
}

// Reduces the outcome to one string. A protocol violation gives its diagnostics, another SSHError
// the description of its type, and a normal return "no error", so a missing exception shows up as
// a text mismatch. Exceptions other than SSHError pass through to the caller.
std::string violation(const std::function<void()>& body) {
    try {
        body();
    } catch (const SSHError& e) {
        if (e.type() == Kind::protocolViolation) return e.diagnostics().value_or("");
        return std::string(e.type().description());
    }
    return "no error";
}

Kind kindOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const SSHError& e) {
        return e.type();
    }
    // The failure recorded here is what fails the test. The value returned after it only satisfies
    // the signature and may equal the kind a caller expects.
    ADD_FAILURE() << "no error";
    return Kind::invalidSSHMessage;
}

// An empty optional and a message of another kind both give the marker text, so a wrong result is
// reported as a mismatch instead of throwing from std::get.
std::string versionOf(const std::optional<SSHMessage>& m) {
    if (!m || !std::holds_alternative<SSHMessage::Version>(*m)) return "<not a version>";
    return std::get<SSHMessage::Version>(*m).text;
}

// Each input gets a fresh parser and a single nextPacket call. Version text, "nothing yet" and
// violation text all land in one string, so one comparison covers the three outcomes.
TEST(SSHPacketParser, IdentificationLines) {
    struct Case {
        const char* name;
        bool isServer;
        std::string input;
        std::string expected;  // the version text, "" when nothing yet, else the violation
    };
    std::string preamble1024;
    for (int i = 0; i < 1024; ++i) preamble1024 += "line " + std::to_string(i) + "\r\n";
    // The limit counts the line ending: 8 bytes of "SSH-2.0-", 245 of filler and 2 of CR LF make
    // 255. The expected text is the first 253 bytes, without CR LF.
    std::string line255 = "SSH-2.0-" + std::string(255 - 10, 'v') + "\r\n";
    std::string line256 = "SSH-2.0-" + std::string(256 - 10, 'v') + "\r\n";
    // Two limits apply for a client: 255 bytes for a line starting with "SSH-", 8192 for any other
    // line before it. Both also hold before an LF arrives: 4 + 252 bytes already fail, while 4 +
    // 251 just wait. An invalid byte becomes the three-byte U+FFFD, and the valid two-byte
    // character after it is kept.
    const Case cases[] = {
        {"preamble dropped", false, "hello\r\nworld\r\nSSH-2.0-Peer_1\r\n", "SSH-2.0-Peer_1"},
        {"bare LF, CR only before LF", false, "SSH-2.0-a\rb\n", "SSH-2.0-a\rb"},
        {"1024 lines before", false, preamble1024 + "SSH-2.0-x\r\n", "SSH-2.0-x"},
        {"1025 lines before", false, preamble1024 + "more\r\nSSH-2.0-x\r\n",
         "Protocol version exchange violated due to received more than 1024 lines before the version string"},
        {"server takes any first line", true, "hello\r\n", "hello"},
        {"255 bytes", false, line255, line255.substr(0, 253)},
        {"256 bytes", false, line256, "Protocol version exchange violated due to version line exceeded 255 bytes"},
        {"unfinished 256 bytes", false, "SSH-" + std::string(252, 'x'),
         "Protocol version exchange violated due to version line exceeded 255 bytes"},
        {"unfinished 255 bytes", false, "SSH-" + std::string(251, 'x'), ""},
        {"banner 8192", false, std::string(8190, 'b') + "\r\nSSH-2.0-y\n", "SSH-2.0-y"},
        {"banner 8193", false, std::string(8191, 'b') + "\r\n",
         "Protocol version exchange violated due to banner line exceeded 8192 bytes"},
        {"unfinished banner 8193", false, std::string(8193, 'b'),
         "Protocol version exchange violated due to banner line exceeded 8192 bytes"},
        {"invalid UTF-8 replaced", false, "SSH-2.0-\xff\xc3\xa9\r\n", "SSH-2.0-\xEF\xBF\xBD\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SSHPacketParser parser(c.isServer, 132096);
        feed(parser, c.input);
        std::string got;
        try {
            auto m = parser.nextPacket();
            got = m ? versionOf(m) : "";
        } catch (const SSHError& e) {
            got = e.diagnostics().value_or("");
        }
        EXPECT_EQ(got, c.expected) << c.name;
        // Identification lines and banners are not binary packets, so the count must still be
        // zero, after a failure too.
        EXPECT_EQ(parser.sequenceNumber(), 0u) << c.name;
    }
}

TEST(SSHPacketParser, AVersionLineByteByByteComesOnlyWithItsLF) {
    SSHPacketParser parser(false, 132096);
    std::string line = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u10\r\n";
    // The bound stops one byte short, so the CR is fed inside the loop and must not complete the
    // line.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        feed(parser, line.substr(i, 1));
        EXPECT_FALSE(parser.nextPacket().has_value());
    }
    feed(parser, "\n");
    EXPECT_EQ(versionOf(parser.nextPacket()), "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u10");
    EXPECT_EQ(parser.phase(), SSHPacketParser::Phase::cleartextWaitingForLength);
}

// A parser past the identification line.
SSHPacketParser afterVersion(std::uint32_t maximum = 132096) {
    // The maximum limits the packet length once protection is installed; the cleartext limit of
    // 262144 is separate. The checks here are EXPECT and not ASSERT because a fatal assertion
    // needs a function returning void.
    SSHPacketParser parser(false, maximum);
    feed(parser, "SSH-2.0-peer\r\n");
    EXPECT_EQ(versionOf(parser.nextPacket()), "SSH-2.0-peer");
    return parser;
}

// Writes length and padding as given, without checking them against the body, so that
// contradictory packets can be built. In a consistent packet the length counts the padding byte
// and the body but not itself: a body of 6 bytes goes with length 7.
ByteBuffer rawPacket(std::uint32_t length, std::uint8_t padding, const Bytes& body) {
    ByteBuffer b;
    b.writeInteger<std::uint32_t>(length);
    b.writeInteger<std::uint8_t>(padding);
    b.writeBytes(body);
    return b;
}

TEST(SSHPacketParser, CleartextPacketsAndTheirFaults) {
    // 262144 is taken (an ignore message fills it); one more fails before its bytes come.
    {
        auto parser = afterVersion();
        Bytes body = {2, 0, 0, 0, 0};  // SSH_MSG_IGNORE with an empty string, filled below
        // The packet length covers 1 padding-length byte, 4 padding bytes and 5 bytes of message
        // type and string length, leaving 262134 for the data. The next four lines store that
        // number big-endian as 0, 3, 255, 246.
        std::uint32_t dataLength = 262144 - 1 - 4 - 5;
        body[1] = static_cast<std::uint8_t>(dataLength >> 24);
        body[2] = static_cast<std::uint8_t>(dataLength >> 16);
        body[3] = static_cast<std::uint8_t>(dataLength >> 8);
        body[4] = static_cast<std::uint8_t>(dataLength);
        // One fill supplies both the string data and the 4 padding bytes after it.
        body.resize(body.size() + dataLength + 4, 0x5A);
        auto packet = rawPacket(262144, 4, body);
        feed(parser, packet);
        auto m = parser.nextPacket();
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(std::get<SSHMessage::IgnoreMessage>(*m).data.readableBytes(), dataLength);
        EXPECT_EQ(parser.sequenceNumber(), 1u);
    }
    {
        auto parser = afterVersion();
        ByteBuffer header;
        header.writeInteger<std::uint32_t>(262145);
        // Only the four length bytes are fed, so the error has to come from the length alone and
        // not after waiting for a body.
        feed(parser, header);
        EXPECT_EQ(violation([&] { parser.nextPacket(); }),
                  "Protocol transport violated due to plaintext packet length 262145 exceeds 262144 bytes");
    }
    struct Case {
        const char* name;
        ByteBuffer packet;
        Kind kind;
    };
    // Length 0 leaves no room even for the padding byte. Length 6 leaves 5 bytes after it, fewer
    // than the 6 of padding claimed. Length 5 with padding 4 gives a payload of 5 - 1 - 4 = 0
    // bytes. Length 7 with padding 4 gives a payload of 2, but message 21 is one byte long, so the
    // 9 is left over.
    const Case cases[] = {
        {"length 0", [] { ByteBuffer b; b.writeInteger<std::uint32_t>(0); return b; }(), Kind::insufficientPadding},
        {"padding past the end", rawPacket(6, 6, {21, 0, 0, 0, 0}), Kind::excessPadding},
        {"no message", rawPacket(5, 4, {0, 0, 0, 0}), Kind::invalidPacketFormat},
        {"a byte after the message", rawPacket(7, 4, {21, 9, 0, 0, 0, 0}), Kind::invalidPacketFormat},
    };
    for (const auto& c : cases) {
        auto parser = afterVersion();
        feed(parser, c.packet);
        // Taken after the identification line was read, so the index need not be zero. A rejected
        // packet must leave it and the sequence number unchanged.
        auto start = parser.buffer().readerIndex();
        EXPECT_EQ(kindOf([&] { parser.nextPacket(); }), c.kind) << c.name;
        EXPECT_EQ(parser.buffer().readerIndex(), start) << c.name;
        EXPECT_EQ(parser.sequenceNumber(), 0u) << c.name;
    }
}

const SSHTransportProtection::Scheme& aes128 = AES128GCMOpenSSHTransportProtection::scheme;

// Builds repeatable keys from rising bytes: keys(1) starts its two IVs at 1 and 2 and its two
// encryption keys at 3 and 4. The directions thus differ, and using the wrong one fails
// authentication. The last two entries are the same for every seed.
SSHSessionKeys keys(std::uint8_t seed) {
    auto fill = [](std::size_t n, std::uint8_t s) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(s + i);
        return b;
    };
    return {fill(12, seed), fill(12, seed + 1), fill(16, seed + 2), fill(16, seed + 3), fill(16, 0), fill(16, 0)};
}

// Swaps each inbound and outbound pair, giving the peer's view of the same keys. What one end
// seals with its outbound key the other opens with its inbound key.
SSHSessionKeys mirrored(const SSHSessionKeys& k) {
    return {k.initialOutboundIV, k.initialInboundIV, k.outboundEncryptionKey, k.inboundEncryptionKey,
            k.outboundMACKey, k.inboundMACKey};
}

TEST(SSHPacketSerializer, PacketSizesInClearAndUnderAESGCM) {
    struct Case {
        const char* name;
        bool encrypted;
        SSHMessage message;
        std::uint32_t packetLength;
        std::uint8_t padding;
        std::size_t total;
    };
    // In clear, the 4 length bytes count towards a multiple of 8: 4 + 1 + 1 needs 10 bytes of
    // padding, since 2 is under the minimum of 4. Sealed, they do not count and the multiple is
    // 16: 1 + 12 needs 19, since 3 is too few, giving length 32 and a total of 4 + 32 + 16 for the
    // tag. The service request is 1 + 4 + 7 = 12 bytes.
    const Case cases[] = {
        {"1 byte in clear", false, SSHMessage::NewKeys{}, 12, 10, 16},
        {"1 byte sealed", true, SSHMessage::NewKeys{}, 16, 14, 36},
        {"12 bytes sealed", true, SSHMessage::ServiceRequestMessage{"abcdefg"}, 32, 19, 52},
        {"12 bytes in clear", false, SSHMessage::ServiceRequestMessage{"abcdefg"}, 20, 7, 24},
    };
    for (const auto& c : cases) {
        SSHPacketSerializer serializer;
        ByteBuffer out;
        serializer.serialize(SSHMessage::Version{"SSH-2.0-Brackenline_1.0"}, out);
        EXPECT_EQ(out.readableString(), "SSH-2.0-Brackenline_1.0\r\n");
        EXPECT_EQ(serializer.sequenceNumber(), 0u);
        // The checks below read at fixed indices 0 and 4, so the packet has to start the buffer.
        out.clear();
        if (c.encrypted) serializer.installOutboundProtection(aes128.make(keys(1)));
        serializer.serialize(c.message, out);
        EXPECT_EQ(out.readableBytes(), c.total) << c.name;
        EXPECT_EQ(*out.getInteger<std::uint32_t>(0), c.packetLength) << c.name;
        // Under AES-GCM the length stays readable but the padding byte is encrypted, so the sealed
        // cases check it by decrypting.
        if (!c.encrypted) {
            EXPECT_EQ(*out.getInteger<std::uint8_t>(4), c.padding) << c.name;
        }
        EXPECT_EQ(serializer.sequenceNumber(), 1u) << c.name;
        if (c.encrypted) {
            // The peer finds the padding length it was sealed with.
            auto peer = aes128.make(mirrored(keys(1)));
            // Decryption takes a modifiable buffer, so it works on a copy. The returned payload
            // excludes the padding byte and the padding: for the one-byte message, 1 + 1 + 14 =
            // 16.
            auto copy = out;
            auto payload = peer->decryptAndVerifyRemainder(copy, 0);
            EXPECT_EQ(payload.readableBytes() + 1 + c.padding, c.packetLength) << c.name;
        }
    }
}

TEST(SSHPacketLayer, MessagesCrossInClearThenSealedWithBytesBeforeKept) {
    SSHPacketSerializer serializer;
    SSHPacketParser parser(true, 132096);
    ByteBuffer wire;
    // Unread bytes ahead of the output show that the serializer appends, and that sealing in place
    // touches only its own packet.
    wire.writeString("left unread");
    serializer.serialize(SSHMessage::Version{"SSH-2.0-Brackenline_1.0"}, wire);
    serializer.serialize(SSHMessage::ServiceRequestMessage{"ssh-userauth"}, wire);
    serializer.serialize(SSHMessage::NewKeys{}, wire);
    std::shared_ptr<SSHTransportProtection> ours = aes128.make(keys(7));
    serializer.installOutboundProtection(ours);
    serializer.serialize(SSHMessage::ServiceAcceptMessage{"ssh-connection"}, wire);
    serializer.serialize(SSHMessage::DebugMessage{true, std::string(40000, 'd'), "en"}, wire);
    // Removes the 11 leading bytes, so the wire now begins with the identification line the parser
    // expects.
    EXPECT_EQ(*wire.readString(11), "left unread");

    // Byte by byte for the cleartext part, then the rest at once.
    std::vector<SSHMessage> got;
    // Drains whatever is complete. Protection has to be installed as soon as NewKeys comes out,
    // before the next nextPacket call, or the sealed bytes after it would be read as a cleartext
    // packet.
    auto pull = [&] {
        while (auto m = parser.nextPacket()) {
            got.push_back(*m);
            if (std::holds_alternative<SSHMessage::NewKeys>(*m)) parser.installInboundProtection(aes128.make(mirrored(keys(7))));
        }
    };
    // Stops after the version, the service request and NewKeys. The check for remaining bytes ends
    // the loop if a message never appears, and keeps readSlice from running past the end.
    while (wire.readableBytes() > 0 && got.size() < 3) {
        auto one = *wire.readSlice(1);
        parser.append(one);
        pull();
    }
    parser.append(wire);
    pull();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(versionOf(got[0]), "SSH-2.0-Brackenline_1.0");
    EXPECT_EQ(std::get<SSHMessage::ServiceRequestMessage>(got[1]).service, "ssh-userauth");
    EXPECT_EQ(std::get<SSHMessage::ServiceAcceptMessage>(got[3]).service, "ssh-connection");
    EXPECT_EQ(std::get<SSHMessage::DebugMessage>(got[4]).message.size(), 40000u);
    // Five messages but four packets, as the identification line is not counted. Installing keys
    // does not reset the count.
    EXPECT_EQ(parser.sequenceNumber(), 4u);
    EXPECT_EQ(serializer.sequenceNumber(), 4u);
}

// Hands every packet to AES-GCM and notes the sequence number it was given.
class NumberNotingProtection : public SSHTransportProtection {
public:
    explicit NumberNotingProtection(std::unique_ptr<SSHTransportProtection> inner) : inner_(std::move(inner)) {}
    const Scheme& scheme() const override { return inner_->scheme(); }
    std::size_t macByteCount() const override { return inner_->macByteCount(); }
    bool lengthIsEncrypted() const override { return inner_->lengthIsEncrypted(); }
    void replaceKeys(const SSHSessionKeys& k) override { inner_->replaceKeys(k); }
    void decryptFirstBlock(ByteBuffer& packet) override { inner_->decryptFirstBlock(packet); }
    ByteBuffer decryptAndVerifyRemainder(ByteBuffer& packet, std::uint32_t sequenceNumber) override {
        // Noted before the inner call, so a number is kept even when decryption throws.
        numbers.push_back(sequenceNumber);
        return inner_->decryptAndVerifyRemainder(packet, sequenceNumber);
    }
    void encryptPacket(ByteBuffer& packet, std::uint32_t sequenceNumber) override {
        numbers.push_back(sequenceNumber);
        inner_->encryptPacket(packet, sequenceNumber);
    }
    // Both directions append to this one list, so a test needs a separate instance for each
    // direction to tell them apart.
    std::vector<std::uint32_t> numbers;

private:
    std::unique_ptr<SSHTransportProtection> inner_;
};

// Starts two below the wrap and sends three packets, so the numbers used are 4294967294,
// 4294967295 and 0. The number reported after each packet is one ahead of the one it used.
TEST(SSHPacketLayer, TheNumberAfter4294967295IsZeroInEitherDirection) {
    for (bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "in clear");
        SSHPacketSerializer serializer(4294967294u);
        SSHPacketParser parser(false, 132096, 4294967294u);
        // Held by shared pointer so the test can still read the noted numbers after handing the
        // object over.
        auto outbound = std::make_shared<NumberNotingProtection>(aes128.make(keys(5)));
        auto inbound = std::make_shared<NumberNotingProtection>(aes128.make(mirrored(keys(5))));
        ByteBuffer wire;
        serializer.serialize(SSHMessage::Version{"SSH-2.0-Brackenline_1.0"}, wire);
        EXPECT_EQ(serializer.sequenceNumber(), 4294967294u) << "the identification line takes no number";
        feed(parser, wire);
        ASSERT_TRUE(parser.nextPacket());
        // feed copied the bytes, so the identification line is still here. Left in place, it would
        // be fed again below and its first four characters read as a packet length.
        wire.clear();
        if (sealed) {
            serializer.installOutboundProtection(outbound);
            parser.installInboundProtection(inbound);
        }
        std::vector<std::uint32_t> serializerAfter;
        for (std::string service : {"a", "b", "c"}) {
            serializer.serialize(SSHMessage::ServiceRequestMessage{service}, wire);
            serializerAfter.push_back(serializer.sequenceNumber());
        }
        feed(parser, wire);
        std::vector<std::uint32_t> parserAfter;
        for (std::string service : {"a", "b", "c"}) {
            auto m = parser.nextPacket();
            ASSERT_TRUE(m);
            EXPECT_EQ(std::get<SSHMessage::ServiceRequestMessage>(*m).service, service);
            parserAfter.push_back(parser.sequenceNumber());
        }
        const std::vector<std::uint32_t> after = {4294967295u, 0u, 1u};
        EXPECT_EQ(serializerAfter, after);
        EXPECT_EQ(parserAfter, after);
        const std::vector<std::uint32_t> given = {4294967294u, 4294967295u, 0u};
        // In clear the wrappers are never installed, so their lists must stay empty.
        EXPECT_EQ(outbound->numbers, sealed ? given : std::vector<std::uint32_t>{});
        EXPECT_EQ(inbound->numbers, sealed ? given : std::vector<std::uint32_t>{});
    }
}

TEST(SSHPacketParser, EncryptedLengthLimitAndShortBlocks) {
    std::shared_ptr<SSHTransportProtection> ours = aes128.make(keys(3));
    // Under one block: nothing, nothing consumed.
    {
        auto parser = afterVersion();
        parser.installInboundProtection(aes128.make(mirrored(keys(3))));
        // One byte short of the 16-byte cipher block, so not even the length is examined yet.
        feed(parser, std::string(15, 'x'));
        EXPECT_FALSE(parser.nextPacket().has_value());
        EXPECT_EQ(parser.phase(), SSHPacketParser::Phase::encryptedWaitingForLength);
    }
    // A packet exactly at the limit is read; its length one more fails before the rest comes.
    SSHPacketSerializer serializer;
    ByteBuffer out;
    // The identification line is written first and then cleared away, so the sealed packet starts
    // at index 0, where the length is read and the slice taken below.
    serializer.serialize(SSHMessage::Version{"v"}, out);
    serializer.installOutboundProtection(ours);
    out.clear();
    serializer.serialize(SSHMessage::IgnoreMessage{ByteBuffer(std::string(100, 'i'))}, out);
    // The limit is compared with this field, not with the bytes on the wire. Here it is 1 + 105
    // bytes of message + 6 of padding = 112, while length field and tag bring the whole packet to
    // 132.
    auto length = *out.getInteger<std::uint32_t>(0);
    {
        auto parser = afterVersion(length);
        // Each block builds its own inbound protection, so each starts from the initial IV, as the
        // sealing of this first packet did.
        parser.installInboundProtection(aes128.make(mirrored(keys(3))));
        feed(parser, out);
        EXPECT_TRUE(parser.nextPacket().has_value());
    }
    {
        auto parser = afterVersion(length - 1);
        parser.installInboundProtection(aes128.make(mirrored(keys(3))));
        // One full block is the least that lets the parser judge the length, and the rest of the
        // packet is held back.
        feed(parser, *out.getSlice(0, 16));
        EXPECT_EQ(violation([&] { parser.nextPacket(); }),
                  "Protocol transport violated due to encrypted packet length " + std::to_string(length) + " exceeds " +
                      std::to_string(length - 1) + " bytes");
    }
    // A packet that does not authenticate leaves the parser where it was.
    {
        auto parser = afterVersion();
        // Keys from another seed. The length is not encrypted, so the parser still finds the whole
        // packet and fails only at the tag, with a CryptoError and not an SSHError.
        parser.installInboundProtection(aes128.make(mirrored(keys(4))));
        feed(parser, out);
        auto start = parser.buffer().readerIndex();
        EXPECT_THROW(parser.nextPacket(), CryptoError);
        EXPECT_EQ(parser.buffer().readerIndex(), start);
        EXPECT_EQ(parser.sequenceNumber(), 0u);
    }
}

// Each packet takes 4 + 1 + 105 + 10 = 120 bytes in clear, 4800 in all, fed at once so that
// consumed bytes build up in front of unread ones.
TEST(SSHPacketParser, ConsumedBytesAreDiscardedOnceTheyOutweighTheRest) {
    auto parser = afterVersion();
    SSHPacketSerializer serializer;
    ByteBuffer out;
    serializer.serialize(SSHMessage::Version{"v"}, out);
    // The parser already has its identification line, and a second one would be taken for a
    // packet.
    out.clear();
    for (int i = 0; i < 40; ++i) serializer.serialize(SSHMessage::IgnoreMessage{ByteBuffer(std::string(100, 'i'))}, out);
    feed(parser, out);
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(parser.nextPacket().has_value());
        auto consumed = parser.buffer().readerIndex();
        // Consumed bytes may stay while they number at most 1024 or at most half of the unread
        // ones. After 13 packets about 1560 are consumed and half of the 3240 unread is 1620, so
        // they may remain. After 14, 1680 exceeds half of 3120, so they must be gone by then.
        EXPECT_FALSE(consumed > 1024 && parser.buffer().readableBytes() / 2 < consumed) << i;
    }
    EXPECT_EQ(parser.buffer().readableBytes(), 0u);
}

} // namespace
