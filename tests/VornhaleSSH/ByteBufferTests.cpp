/*
 * Exercises the buffer through its public calls: big-endian integers, reads that fail without
 * moving, sets at an index, slices, compaction, growth and equality. The tests mostly fill a
 * buffer from text, write to it or move its indices, then compare what is readable. Where slices
 * are involved, a slice is taken first and one side is then changed, which pins that parent and
 * slice do not see each other's writes even if they share storage. The last test runs statements
 * that must end the process, and matches what the dying process prints.
 */
#include "VornhaleSSH/net/ByteBuffer.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

using vornhale::net::ByteBuffer;
using vornhale::net::ByteBufferAllocator;

namespace {

ByteBuffer text(std::string_view s) { return ByteBuffer(s); }

TEST(ByteBuffer, IntegersAreBigEndianFromEightToSixtyFourBits) {
    ByteBuffer b;
    EXPECT_EQ(b.writeInteger<std::uint8_t>(0x01), 1u);
    EXPECT_EQ(b.writeInteger<std::uint16_t>(0x0203), 2u);
    EXPECT_EQ(b.writeInteger<std::uint32_t>(0x04050607), 4u);
    EXPECT_EQ(b.writeInteger<std::uint64_t>(0x08090A0B0C0D0E0FULL), 8u);
    EXPECT_EQ(b.writeInteger<std::int32_t>(-2), 4u);
    // The write calls above return the number of bytes written, 1 + 2 + 4 + 8 + 4 = 19 here. The
    // signed -2 goes out as two's complement in four bytes, 0xFFFFFFFE, which gives the closing FF
    // FF FF FE.
    EXPECT_EQ(b.readableCopy(), (vornhale::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(b.readInteger<std::uint8_t>(), 0x01);
    EXPECT_EQ(b.readInteger<std::uint16_t>(), 0x0203);
    EXPECT_EQ(b.readInteger<std::uint32_t>(), 0x04050607u);
    EXPECT_EQ(b.readInteger<std::uint64_t>(), 0x08090A0B0C0D0E0FULL);
    EXPECT_EQ(b.readInteger<std::int32_t>(), -2);
    EXPECT_EQ(b.readableBytes(), 0u);
}

TEST(ByteBuffer, ShortReadsGiveNothingAndDoNotMove) {
    ByteBuffer b = text("abc");
    // Three bytes are readable and four are asked for, so the result is an empty optional. The
    // reader index must stay at 0, or the final readString(3) would no longer find all of "abc".
    EXPECT_FALSE(b.readInteger<std::uint32_t>());
    EXPECT_FALSE(b.readSlice(4));
    EXPECT_FALSE(b.readBytes(4));
    EXPECT_EQ(b.readerIndex(), 0u);
    EXPECT_EQ(b.readString(3), "abc");
}

TEST(ByteBuffer, SetWritesAtAnIndexAndMovesNoIndex) {
    ByteBuffer b = text("xxxxxx");
    b.moveReaderIndex(1);
    // The index counts from the start of the buffer, not from the reader index: "xxxxxx" becomes
    // "xxABxx", and reading from index 1 shows "xABxx".
    EXPECT_EQ(b.setInteger<std::uint16_t>(0x4142, 2), 2u);
    EXPECT_EQ(b.readerIndex(), 1u);
    EXPECT_EQ(b.writerIndex(), 6u);
    EXPECT_EQ(b.readableString(), "xABxx");
}

TEST(ByteBuffer, BytesSetPastTheWriterIndexSurviveGrowth) {
    // A length is set ahead of the writer index, then the content after it makes the
    // storage grow: the length must come along.
    ByteBuffer b;
    // The writer index is still 0 when the 200 bytes are set at 4, so growth that carried over
    // only the bytes below the writer index would lose the length. The content ends at 4 + 200 =
    // 204, which makes 203 the last index to check.
    b.reserveCapacity(64);
    b.setInteger<std::uint32_t>(0x01020304, 0);
    b.setBytes(std::vector<std::uint8_t>(200, 0xAA), 4);
    b.moveWriterIndex(204);
    EXPECT_EQ(b.getInteger<std::uint32_t>(0), 0x01020304u);
    EXPECT_EQ(b.getInteger<std::uint8_t>(203), 0xAA);

    // Likewise when the storage is copied because a slice shares it.
    ByteBuffer shared = text("abcd");
    ByteBuffer slice = *shared.getSlice(0, 2);
    shared.setBytes(std::vector<std::uint8_t>{1, 2}, 10);
    // A second slice is taken so that the storage is shared again before the set at 12. Bytes 10
    // and 11 lie past the writer index, which is 4, and have to come along in the copy that this
    // set causes.
    ByteBuffer keep = *shared.getSlice(0, 4);
    shared.setBytes(std::vector<std::uint8_t>{3}, 12);
    shared.moveWriterIndex(13);
    EXPECT_EQ(shared.getInteger<std::uint8_t>(10), 1);
    EXPECT_EQ(shared.getInteger<std::uint8_t>(11), 2);
    EXPECT_EQ(slice.readableString(), "ab");
}

TEST(ByteBuffer, SlicesKeepTheirBytesThroughWritesToTheParent) {
    ByteBuffer parent = text("hello world");
    ByteBuffer slice = *parent.getSlice(0, 5);
    parent.setString("HELLO", 0);
    parent.writeString(std::string(5000, '!'));  // growth, too
    EXPECT_EQ(slice.readableString(), "hello");
    EXPECT_EQ(parent.getString(0, 11), "HELLO world");
}

TEST(ByteBuffer, SlicesKeepTheirBytesThroughCompactionAndClear) {
    ByteBuffer parent = text("0123456789");
    parent.moveReaderIndex(4);
    // Reading the slice moves the reader index from 4 to 7, so compaction has "789" to bring to
    // the front. Moving those bytes over the shared storage in place would damage the slice.
    ByteBuffer slice = *parent.readSlice(3);  // "456"
    parent.discardReadBytes();
    EXPECT_EQ(parent.readerIndex(), 0u);
    EXPECT_EQ(parent.readableString(), "789");
    parent.clear();
    parent.writeString("zzzzzzzzzz");
    EXPECT_EQ(slice.readableString(), "456");
}

TEST(ByteBuffer, WritesToASliceLeaveTheParentAlone) {
    ByteBuffer parent = text("abcdef");
    ByteBuffer slice = *parent.getSlice(2, 2);
    // A slice has indices of its own: its 0 is the parent's 2. Its writer index is 2, so appending
    // without a copy of the storage would overwrite the parent's "ef".
    slice.setString("XY", 0);
    slice.writeString("more");
    EXPECT_EQ(parent.readableString(), "abcdef");
    EXPECT_EQ(slice.readableString(), "XYmore");
}

TEST(ByteBuffer, ASliceOutlivesItsParent) {
    std::optional<ByteBuffer> slice;
    {
        ByteBuffer parent = text("kept alive");
        slice = parent.getSlice(5, 5);
    }
    EXPECT_EQ(slice->readableString(), "alive");
}

TEST(ByteBuffer, CompactionWithoutSlicesKeepsTheReadableBytes) {
    ByteBuffer b = text("abcdef");
    ASSERT_TRUE(b.readBytes(2));
    auto capacity = b.capacity();
    b.discardReadBytes();
    EXPECT_EQ(b.readableString(), "cdef");
    // The capacity is unchanged because compaction only shifts the bytes within the storage:
    // reader index 2 goes back to 0 and "cdef" moves with it.
    EXPECT_EQ(b.capacity(), capacity);
    b.writeString("g");
    EXPECT_EQ(b.readableString(), "cdefg");
}

TEST(ByteBuffer, ReserveCapacityAndTheAllocator) {
    ByteBuffer b = ByteBufferAllocator().buffer(100);
    EXPECT_GE(b.capacity(), 100u);
    EXPECT_EQ(b.readableBytes(), 0u);
    b.writeString("ab");
    b.reserveCapacity(10000);
    EXPECT_GE(b.capacity(), 10000u);
    EXPECT_EQ(b.readableString(), "ab");
}

TEST(ByteBuffer, EqualityIsOverTheReadableBytes) {
    ByteBuffer a = text("zzabc");
    ASSERT_TRUE(a.readBytes(2));
    ByteBuffer b = text("abc");
    b.reserveCapacity(1000);
    // The two buffers differ in reader index (2 against 0) and in capacity, and still compare
    // equal because both have "abc" left to read.
    EXPECT_EQ(a, b);
    b.writeString("d");
    EXPECT_NE(a, b);
    EXPECT_EQ(ByteBuffer(), text(""));
}

TEST(ByteBuffer, WriteBufferConsumesTheOther) {
    ByteBuffer a = text("one");
    ByteBuffer b = text("two");
    a.writeBuffer(b);
    EXPECT_EQ(a.readableString(), "onetwo");
    EXPECT_EQ(b.readableBytes(), 0u);
    a.writeBuffer(a);  // from itself: the copy holds the bytes it reads
    EXPECT_EQ(a.readableBytes(), 0u);
}

using ByteBufferDeathTest = ::testing::Test;

TEST_F(ByteBufferDeathTest, IndicesPastThirtyTwoBitsStopTheProcess) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Set before the death statements so that the child processes inherit it: EXPECT_DEATH matches
    // its pattern against the child's stderr, and the message has to appear there.
    setenv("VORNHALE_LOG_STDERR", "1", 1);
    // Four bytes at 0xFFFFFFFE would end at 2^32 + 2, past the largest 32-bit index. The caret in
    // the pattern is escaped because a bare one is an anchor in a regular expression.
    EXPECT_DEATH(
        {
            ByteBuffer b;
            b.setInteger<std::uint32_t>(7, 0xFFFFFFFEu);
        },
        "Programming error: byte buffer index past 2\\^32 - 1");
    EXPECT_DEATH(
        {
            ByteBuffer b;
            b.reserveCapacity(std::uint64_t{1} << 32);
        },
        "byte buffer index past");
    // Cut down to 32 bits, a move by 2^32 would be a move by 0 and look valid, so the check has to
    // see the full 64-bit distance.
    EXPECT_DEATH(
        {
            ByteBuffer b = ByteBuffer(std::string_view("ab"));
            b.moveReaderIndexForwardBy(std::uint64_t{1} << 32);
        },
        "byte buffer index past");
}

} // namespace
