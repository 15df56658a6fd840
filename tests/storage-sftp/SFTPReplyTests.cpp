/*
 * Feeds SFTP reply bodies, built byte by byte with Wire, to SFTPReply::decode and checks which are
 * accepted and what they hold. Malformed bodies must give an empty optional, so most cases pair a
 * valid body with one that is cut short or declares too much. The later tests cover the extension
 * list behind SFTPServerInfo::supports and the bytes of outgoing requests, the other direction of
 * the same format.
 */
#include "storage-sftp/SFTPReply.hpp"

#include <gtest/gtest.h>

#include "storage-sftp/SFTPWire.hpp"

using namespace vornhale;
using vornhale::testing::Wire;

namespace {

// The packet type is passed beside the body, so the bodies in these tests start after the length
// and type byte of a real packet.
std::optional<SFTPReply> decode(SFTPPacketType type, const Wire& w) {
    ByteBuffer body{std::span<const std::uint8_t>(w.bytes)};
    return SFTPReply::decode(type, body);
}

TEST(SFTPReply, StatusesDecodeAndDescribeThemselves) {
    // The code alone is enough: a missing message and language tag decode as an empty message.
    auto ok = decode(SFTPPacketType::status, Wire().u32(0));
    ASSERT_TRUE(ok && ok->get<SFTPStatus>());
    EXPECT_EQ(*ok->get<SFTPStatus>(), SFTPStatus(0, ""));
    EXPECT_EQ(ok->get<SFTPStatus>()->description(), "OK");
    // Three bytes, one short of the four-byte code.
    EXPECT_FALSE(decode(SFTPPacketType::status, Wire().u8(0).u8(0).u8(1)));
    auto noTag = decode(SFTPPacketType::status, Wire().u32(2).str("gone"));
    ASSERT_TRUE(noTag);
    EXPECT_EQ(noTag->get<SFTPStatus>()->message(), "gone");
    // A message that only repeats the code's own text, whatever its case, is not doubled. Any
    // other message comes first with the code's text in brackets, and an unknown code without a
    // message shows its number.
    struct Case {
        std::uint32_t code;
        std::string message, description;
    } cases[] = {{1, "End Of File", "end of file"},
                 {42, "", "status 42"},
                 {3, "Permission denied", "permission denied"},
                 {4, "Disk quota exceeded", "Disk quota exceeded (failure)"},
                 {8, "", "operation unsupported"}};
    for (auto& c : cases) EXPECT_EQ(SFTPStatus(c.code, c.message).description(), c.description) << c.code;
    // Invalid UTF-8 in a message becomes U+FFFD; decoding never fails on it.
    auto bad = decode(SFTPPacketType::status, Wire().u32(4).str("a\xFF" "b"));
    // The literal is split because "b" would otherwise be read as another hex digit of the escape.
    EXPECT_EQ(bad->get<SFTPStatus>()->message(), "a\xEF\xBF\xBD" "b");
}

TEST(SFTPReply, NamesAttributesHandlesAndExtendedReplies) {
    auto none = decode(SFTPPacketType::name, Wire().u32(0));
    ASSERT_TRUE(none && none->get<SFTPNames>());
    EXPECT_TRUE(none->get<SFTPNames>()->names.empty());
    // The second entry lacks its attributes, which fails the whole packet, the complete first
    // entry included.
    EXPECT_FALSE(decode(SFTPPacketType::name, Wire().u32(2).str("a").str("la").u32(0).str("b").str("lb")));
    // A count far above what the packet holds is malformed, and nothing is reserved by it.
    EXPECT_FALSE(decode(SFTPPacketType::name, Wire().u32(0xFFFFFFFF).str("a").str("la").u32(0)));

    // Flags 0xF announce size, owner and group, permissions and both times. Owner 1, group 2 and
    // access time 5 are not kept, but must be read past to reach the modification time 6.
    auto all = decode(SFTPPacketType::attrs, Wire().u32(0xF).u64(70000).u32(1).u32(2).u32(0100644).u32(5).u32(6));
    ASSERT_TRUE(all);
    EXPECT_EQ(*all->get<SFTPAttributes>(), (SFTPAttributes{70000, 0100644, 6}));
    // A flag bit that stands for no field is ignored.
    auto unassigned = decode(SFTPPacketType::attrs, Wire().u32(0x10));
    EXPECT_EQ(*unassigned->get<SFTPAttributes>(), SFTPAttributes{});
    EXPECT_FALSE(decode(SFTPPacketType::attrs, Wire().u32(0x80000000).u32(1).str("type")));
    // The size takes eight bytes and only four follow.
    EXPECT_FALSE(decode(SFTPPacketType::attrs, Wire().u32(0x1).u32(7)));

    auto empty = decode(SFTPPacketType::handle, Wire().u32(0));
    ASSERT_TRUE(empty && empty->get<SFTPHandle>());
    EXPECT_TRUE(empty->get<SFTPHandle>()->bytes.empty());
    EXPECT_FALSE(decode(SFTPPacketType::handle, Wire().u32(5).u8('x')));

    auto extended = decode(SFTPPacketType::extendedReply, Wire());
    ASSERT_TRUE(extended && extended->get<SFTPExtended>());
    EXPECT_EQ(extended->get<SFTPExtended>()->bytes.readableBytes(), 0u);

    // The byte after the string is ignored.
    auto data = decode(SFTPPacketType::data, Wire().str("abc").u8(9));
    EXPECT_EQ(data->get<SFTPData>()->bytes.readableString(), "abc");
    EXPECT_FALSE(decode(SFTPPacketType::data, Wire().u32(9).u8(1).u8(2)));

    // These types go from client to server, so they are no replies even with a readable body.
    for (auto type : {SFTPPacketType::extended, SFTPPacketType::init, SFTPPacketType::open})
        EXPECT_FALSE(decode(type, Wire().u32(0).u32(0))) << int(type);
    EXPECT_FALSE(sftpPacketType(16));
    EXPECT_FALSE(sftpPacketType(0));
    EXPECT_EQ(sftpPacketType(201), SFTPPacketType::extendedReply);
}

TEST(SFTPServerInfo, ExtensionsAndTheUseRule) {
    Wire w;
    // The repeated name keeps its later value. The last pair declares nine bytes of data and holds
    // one, so it is dropped while the pairs before it stay.
    w.str("a@x").str("1").str("a@x").str("2").str("b@x").str("1").str("cut").u32(9).u8('1');
    ByteBuffer buffer{std::span<const std::uint8_t>(w.bytes)};
    SFTPServerInfo info{decodeSFTPExtensions(buffer)};
    EXPECT_EQ(info.extensions, (std::map<std::string, std::string>{{"a@x", "2"}, {"b@x", "1"}}));
    // Only the exact data "1" counts as support, and "a@x" ended with "2".
    EXPECT_FALSE(info.supports("a@x"));
    EXPECT_TRUE(info.supports("b@x"));
    for (std::string data : {"2", " 1", "1 ", ""}) EXPECT_FALSE((SFTPServerInfo{{{"e", data}}}).supports("e")) << data;
    EXPECT_FALSE(SFTPServerInfo{}.supports("e"));
}

TEST(SFTPRequest, HasPlaceholdersAndRoomForTheWholePacket) {
    auto request = makeSFTPRequest(SFTPPacketType::stat, 12, [](ByteBuffer& b) { writeSFTPString(b, "/a/b/c/d"); });
    // 21 is 4 for the length, 1 for the type, 4 for the request ID and 12 for the string (4 + 8).
    EXPECT_GE(request.capacity(), 21u);
    Wire expected;
    expected.u32(0).u8(17).u32(0).str("/a/b/c/d");
    EXPECT_EQ(request.readableCopy(), expected.bytes);
    // INIT carries a version where requests have an ID, so its length is final: 5, for one type
    // byte and four of version 3.
    EXPECT_EQ(makeSFTPInit().readableCopy(), (Bytes{0, 0, 0, 5, 1, 0, 0, 0, 3}));
}

} // namespace
