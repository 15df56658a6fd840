/*
 * Pins down the helpers for the SSH wire encoding with literal bytes: strings, booleans, name
 * lists, big integers and padding. String and name list reads are checked for the reader index as
 * well as the value, since a read that finds too few bytes must return nothing and leave the index
 * where it was, so that it can be repeated once more bytes are there. Writes are checked for the
 * count they return, which includes the four length bytes, and for the bytes themselves where
 * these are predictable.
 */
#include "VornhaleSSH/SSHWireEncoding.hpp"

#include <gtest/gtest.h>

using namespace vornhale::ssh;
using vornhale::Bytes;

namespace {

ByteBuffer bytes(std::initializer_list<std::uint8_t> list) { return ByteBuffer(Bytes(list)); }

TEST(SSHWireEncoding, StringsReadAsSlicesOrNothingWithTheIndexKept) {
    struct Case {
        const char* name;
        Bytes input;
        std::optional<Bytes> content;
    };
    // A length of 10 needs 14 bytes in all and finds 13, so nothing is read. The last case has the
    // length 0x80000000, which would turn negative in a signed 32-bit integer; it must count as
    // too long.
    const Case cases[] = {
        {"three bytes", {0, 0, 0}, std::nullopt},
        {"length 10 with 9 bytes", {0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9}, std::nullopt},
        {"length 0", {0, 0, 0, 0}, Bytes{}},
        {"length 2 and a byte after", {0, 0, 0, 2, 'a', 'b', 'c'}, Bytes{'a', 'b'}},
        {"length past 2^31", {0x80, 0, 0, 0, 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        ByteBuffer buffer(c.input);
        auto read = readSSHString(buffer);
        // An ASSERT, because the lines below dereference the result when content is expected.
        ASSERT_EQ(read.has_value(), c.content.has_value()) << c.name;
        if (!c.content) {
            EXPECT_EQ(buffer.readerIndex(), 0u) << c.name;
            continue;
        }
        EXPECT_EQ(read->readableCopy(), *c.content) << c.name;
        // For the length 2 case the index ends at 4 + 2 = 6, leaving the trailing 'c' unread.
        EXPECT_EQ(buffer.readerIndex(), 4 + c.content->size()) << c.name;
    }
}

TEST(SSHWireEncoding, AStringSliceKeepsItsBytesWhenTheBufferChanges) {
    ByteBuffer buffer = bytes({0, 0, 0, 2, 'h', 'i'});
    auto slice = readSSHString(buffer);
    ASSERT_TRUE(slice);
    // Index 4 is the first byte after the length, so this overwrites "hi" in the buffer while the
    // slice must go on showing the old bytes.
    buffer.setBytes(Bytes{'X', 'X'}, 4);
    EXPECT_EQ(slice->readableString(), "hi");
}

TEST(SSHWireEncoding, BooleansAreAnyNonZeroByte) {
    ByteBuffer empty;
    // This tests for an absent value, not for the value false; the comparisons further down look
    // at the content, so an absent value would fail them.
    EXPECT_FALSE(readSSHBoolean(empty));
    ByteBuffer b = bytes({2, 0, 1});
    EXPECT_EQ(readSSHBoolean(b), true);
    EXPECT_EQ(readSSHBoolean(b), false);
    EXPECT_EQ(readSSHBoolean(b), true);
    ByteBuffer out;
    EXPECT_EQ(writeSSHBoolean(out, true) + writeSSHBoolean(out, false), 2u);
    EXPECT_EQ(out.readableCopy(), (Bytes{1, 0}));
}

TEST(SSHWireEncoding, TextReplacesIllFormedUtf8) {
    struct Case {
        Bytes content;
        std::string text;
    };
    // Bytes that start a valid sequence but are cut off share one U+FFFD: in E2 82 41 the first
    // two become one replacement and the 'A' survives. ED cannot be followed by A0, so there each
    // byte is replaced by itself. The NUL case passes the length 2, as a plain literal would end
    // at the NUL.
    const Case cases[] = {
        {{0x61, 0xFF}, "a\xEF\xBF\xBD"},
        {{0xC3, 0xA9}, "\xC3\xA9"},
        {{0xE2, 0x82}, "\xEF\xBF\xBD"},                      // a cut sequence is one replacement
        {{0xE2, 0x82, 0x41}, "\xEF\xBF\xBD" "A"},
        {{0xC0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong: each byte
        {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
        {{0x00, 0x61}, std::string("\0a", 2)},
    };
    for (const auto& c : cases) {
        ByteBuffer buffer;
        writeSSHString(buffer, std::span<const std::uint8_t>(c.content));
        EXPECT_EQ(readSSHStringAsString(buffer), c.text);
    }
    ByteBuffer cut = bytes({0, 0, 0, 5, 'a'});
    EXPECT_FALSE(readSSHStringAsString(cut));
    EXPECT_EQ(cut.readerIndex(), 0u);
}

TEST(SSHWireEncoding, NameListsDropEmptyNames) {
    struct Case {
        std::string content;
        std::vector<std::string> names;
    };
    // Splitting ",a," gives an empty name, "a" and another empty name, of which just "a" is kept.
    const Case cases[] = {
        {"", {}},
        {"a,,b", {"a", "b"}},
        {",a,", {"a"}},
        {"curve25519-sha256,ecdh-sha2-nistp256", {"curve25519-sha256", "ecdh-sha2-nistp256"}},
    };
    for (const auto& c : cases) {
        ByteBuffer buffer;
        writeSSHString(buffer, std::string_view(c.content));
        EXPECT_EQ(readSSHNameList(buffer), c.names) << c.content;
    }
    // The length promises three bytes and two are there, so not even the complete name "a" is
    // handed out.
    ByteBuffer cut = bytes({0, 0, 0, 3, 'a', ','});
    EXPECT_FALSE(readSSHNameList(cut));
    EXPECT_EQ(cut.readerIndex(), 0u);
}

TEST(SSHWireEncoding, NameListsAreWrittenJoinedByCommas) {
    ByteBuffer none;
    // An empty list is still a string on the wire: four length bytes of zero.
    EXPECT_EQ(writeSSHNameList(none, {}), 4u);
    EXPECT_EQ(none.readableCopy(), (Bytes{0, 0, 0, 0}));
    ByteBuffer two;
    EXPECT_EQ(writeSSHNameList(two, {"a", "b"}), 7u);
    EXPECT_EQ(two.readableCopy(), (Bytes{0, 0, 0, 3, 'a', ',', 'b'}));
}

TEST(SSHWireEncoding, SetStringWritesAtTheIndexAndMovesNoIndex) {
    ByteBuffer buffer;
    // Four length bytes and the two UTF-8 bytes make 6. They lie past the writer index, so the
    // test moves that index itself before it can read them.
    EXPECT_EQ(setSSHString(buffer, std::string_view("\xC3\xA9"), 0), 6u);
    EXPECT_EQ(buffer.writerIndex(), 0u);
    buffer.moveWriterIndex(6);
    EXPECT_EQ(buffer.readableCopy(), (Bytes{0, 0, 0, 2, 0xC3, 0xA9}));

    ByteBuffer other;
    EXPECT_EQ(setSSHString(other, std::span<const std::uint8_t>(), 0), 4u);
    ByteBuffer source = bytes({9, 8, 7});
    // With the reader index at 1 just 8 and 7 are readable, so the string gets length 2 and the 9
    // is left out. It starts at 4, right behind the empty string.
    source.moveReaderIndex(1);
    EXPECT_EQ(setSSHString(other, source, 4), 6u);
    other.moveWriterIndex(10);
    EXPECT_EQ(other.readableCopy(), (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 8, 7}));
    EXPECT_EQ(source.readerIndex(), 1u);
}

TEST(SSHWireEncoding, AStringOfItsOwnBufferIsCopiedWhole) {
    ByteBuffer buffer = bytes({1, 2, 3});
    // The view covers bytes of the very buffer that is written to, so growing that buffer must not
    // disturb what is copied.
    ByteBuffer view = *buffer.getSlice(0, 3);
    EXPECT_EQ(writeSSHString(buffer, view), 7u);
    EXPECT_EQ(buffer.readableCopy(), (Bytes{1, 2, 3, 0, 0, 0, 3, 1, 2, 3}));
}

TEST(SSHWireEncoding, PaddingIsRandomOfTheCountAsked) {
    ByteBuffer buffer;
    EXPECT_EQ(writeSSHPaddingBytes(buffer, 0), 0u);
    EXPECT_EQ(buffer.readableBytes(), 0u);
    EXPECT_EQ(writeSSHPaddingBytes(buffer, 13), 13u);
    EXPECT_EQ(buffer.readableBytes(), 13u);
    ByteBuffer other;
    writeSSHPaddingBytes(other, 13);
    // Two draws of 104 bits agree only by a fault of the source.
    EXPECT_NE(buffer.readableCopy(), other.readableCopy());
}

TEST(SSHWireEncoding, LengthAfterwardsStringsHoldWhatTheirWriterWrote) {
    ByteBuffer buffer;
    // The callback returns how many bytes it wrote, and the length in front must agree: 0 gives an
    // empty string, "xyz" gives 4 + 3 = 7 bytes.
    EXPECT_EQ(writeSSHStringWith(buffer, [](ByteBuffer&) { return std::size_t{0}; }), 4u);
    EXPECT_EQ(writeSSHStringWith(buffer, [](ByteBuffer& b) { return b.writeString("xyz"); }), 7u);
    auto first = readSSHString(buffer);
    auto second = readSSHString(buffer);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->readableBytes(), 0u);
    EXPECT_EQ(second->readableString(), "xyz");
}

TEST(SSHWireEncoding, MPIntsAreMinimalWithASignByteWhenNeeded) {
    struct Case {
        Bytes magnitude;
        Bytes wire;
    };
    // Leading zeros go first, then one zero byte is put back if the top bit is set, or the number
    // would read as negative: 00 00 80 01 shrinks to 80 01 and is sent as 00 80 01. Zero has no
    // content bytes at all.
    const Case cases[] = {
        {{0x00, 0x00, 0x80, 0x01}, {0, 0, 0, 3, 0x00, 0x80, 0x01}},
        {{0x00}, {0, 0, 0, 0}},
        {{}, {0, 0, 0, 0}},
        {{0x7F}, {0, 0, 0, 1, 0x7F}},
        {{0x01, 0x00, 0x01}, {0, 0, 0, 3, 0x01, 0x00, 0x01}},
        {{0xFF, 0xFF}, {0, 0, 0, 3, 0x00, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        ByteBuffer buffer;
        EXPECT_EQ(writeSSHMPInt(buffer, c.magnitude), c.wire.size());
        EXPECT_EQ(buffer.readableCopy(), c.wire);
    }
}

TEST(SSHWireEncoding, NamesCompareOverTheirWholeLength) {
    // The length 13 is given by hand (11 letters, a NUL and an 'x'), since a comparison that
    // stopped at the NUL would take this for "ssh-ed25519".
    ByteBuffer withNul(std::string_view("ssh-ed25519\0x", 13));
    EXPECT_FALSE(readableBytesEqual(withNul, "ssh-ed25519"));
    EXPECT_TRUE(readableBytesEqual(withNul, std::string_view("ssh-ed25519\0x", 13)));
    EXPECT_TRUE(readableBytesEqual(ByteBuffer(), ""));
}

} // namespace
