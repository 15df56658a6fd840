/*
 * Checks the encoding of SSH terminal modes, a run of five-byte pairs, one byte of opcode and four
 * of value, closed by a zero byte. Decoding turns the bytes into a mapping, and encoding writes
 * the mapping out in its own order and adds the end. The tests cover where reading stops, what
 * counts as cut off, and that equality and hash ignore order. Opcode 0 is kept for the end, so
 * making an Opcode of it stops the process.
 */
#include "VornhaleSSH/SSHTerminalModes.hpp"

#include <gtest/gtest.h>

#include "VornhaleSSH/SSHError.hpp"

using namespace vornhale::ssh;
using vornhale::Bytes;
using vornhale::net::ByteBuffer;
using Opcode = SSHTerminalModes::Opcode;

namespace {

SSHTerminalModes modesOf(std::initializer_list<std::pair<std::uint8_t, std::uint32_t>> pairs) {
    SSHTerminalModes modes;
    // A later pair with the same opcode replaces the earlier one, as in decoding. The opcodes
    // given must not be 0.
    for (auto [opcode, value] : pairs) modes.modeMapping.insert_or_assign(Opcode(opcode), SSHTerminalModes::OpcodeValue{value});
    return modes;
}

TEST(SSHTerminalModes, ModeStringsDecodeUpToTheirEnd) {
    struct Case {
        std::string name;
        Bytes encoded;
        SSHTerminalModes modes;
    };
    // Values are big-endian, so 0, 0, 0x96, 0 is 150 * 256 = 38400. Opcodes from 160 up end the
    // list just as 0 does, and what follows is not looked at: the 54 after 200 lacks its argument,
    // yet causes no error. The end marker may be missing.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"only the end", {0}, {}},
        {"echo", {53, 0, 0, 0, 1, 0}, modesOf({{53, 1}})},
        {"echo without the end", {53, 0, 0, 0, 1}, modesOf({{53, 1}})},
        {"bytes after the end", {53, 0, 0, 0, 1, 0, 9, 9}, modesOf({{53, 1}})},
        {"160 ends it", {53, 0, 0, 0, 1, 160, 1}, modesOf({{53, 1}})},
        {"200 ends it", {53, 0, 0, 0, 1, 200, 54, 0}, modesOf({{53, 1}})},
        {"the same twice", {53, 0, 0, 0, 1, 53, 0, 0, 0, 2}, modesOf({{53, 2}})},
        {"unnamed", {19, 0, 0, 1, 0}, modesOf({{19, 256}})},
        {"159 carries an argument", {159, 0, 0, 0, 7}, modesOf({{159, 7}})},
        {"speeds", {128, 0, 0, 0x96, 0, 129, 0, 0, 0x96, 0}, modesOf({{128, 38400}, {129, 38400}})},
    };
    for (const auto& c : cases) {
        ByteBuffer buffer(c.encoded);
        EXPECT_EQ(readSSHTerminalModes(buffer), c.modes) << c.name;
    }
}

TEST(SSHTerminalModes, AnOpcodeWithoutItsArgumentIsAViolation) {
    // In the last input the first pair is complete, but the cut second pair still makes the whole
    // read fail.
    for (const Bytes& encoded : {Bytes{53, 0, 0, 1}, Bytes{1}, Bytes{53, 0, 0, 0, 1, 54, 0, 0}}) {
        ByteBuffer buffer(encoded);
        try {
            readSSHTerminalModes(buffer);
            ADD_FAILURE() << encoded.size();
        } catch (const SSHError& error) {
            EXPECT_EQ(error.type(), SSHError::ErrorType::protocolViolation);
            EXPECT_EQ(error.diagnostics(), "Protocol ssh-connection violated due to invalid encoded terminal modes");
        }
    }
}

TEST(SSHTerminalModes, EncodingWritesFivePerModeAndTheEnd) {
    ByteBuffer empty;
    EXPECT_EQ(writeSSHTerminalModes(empty, {}), 1u);
    EXPECT_EQ(empty.readableCopy(), Bytes{0});

    const SSHTerminalModes modes = modesOf({{53, 1}, {1, 3}, {128, 9600}});
    ByteBuffer buffer;
    // Three modes of five bytes and the end marker make 16.
    EXPECT_EQ(writeSSHTerminalModes(buffer, modes), 16u);
    EXPECT_EQ(buffer.readableBytes(), 16u);
    // In the mapping's own order.
    ByteBuffer expected;
    // Walks the same mapping that was encoded, so the test assumes no particular order.
    for (const auto& [opcode, value] : modes.modeMapping) {
        expected.writeInteger(opcode.rawValue());
        expected.writeInteger(value.rawValue);
    }
    expected.writeInteger<std::uint8_t>(0);
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(readSSHTerminalModes(buffer), modes);

    // A pair of 160 or more is written like the others; reading stops at it.
    const SSHTerminalModes high = modesOf({{200, 5}});
    ByteBuffer highBuffer;
    writeSSHTerminalModes(highBuffer, high);
    EXPECT_EQ(highBuffer.readableCopy(), (Bytes{200, 0, 0, 0, 5, 0}));
    EXPECT_EQ(readSSHTerminalModes(highBuffer), SSHTerminalModes{});
}

TEST(SSHTerminalModes, OrderTakesNoPartInEqualityOrHash) {
    SSHTerminalModes forward;
    SSHTerminalModes backward;
    for (std::uint8_t op = 1; op < 100; ++op) forward.modeMapping.insert({Opcode(op), {op * 3u}});
    // Inserts the same pairs from the other end. The counter is unsigned, but the loop stops when
    // it reaches 0, before it could wrap.
    for (std::uint8_t op = 99; op >= 1; --op) backward.modeMapping.insert({Opcode(op), {op * 3u}});
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward.hashValue(), backward.hashValue());
    // The value for opcode 1 was 3, so the two now differ in one value while their opcodes are the
    // same.
    backward.modeMapping.insert_or_assign(Opcode(1), SSHTerminalModes::OpcodeValue{4});
    EXPECT_NE(forward, backward);
}

TEST(SSHTerminalModes, OpcodesDescribeThemselves) {
    EXPECT_EQ(Opcode::VINTR.description(), "SSHTerminalModes.Opcode.VINTR");
    EXPECT_EQ(Opcode::TTY_OP_OSPEED.description(), "SSHTerminalModes.Opcode.TTY_OP_OSPEED");
    EXPECT_EQ(Opcode::PARODD.rawValue(), 93);
    EXPECT_EQ(Opcode::IMAXBEL.rawValue(), 41);
    EXPECT_EQ(Opcode::PENDIN.rawValue(), 62);
    EXPECT_EQ(Opcode::ONLRET.rawValue(), 75);
    // An opcode without a name is shown by its number.
    EXPECT_EQ(Opcode(19).description(), "SSHTerminalModes.Opcode(rawValue: 19)");
    EXPECT_LT(Opcode(3), Opcode(4));
}

using SSHTerminalModesDeathTest = ::testing::Test;

TEST_F(SSHTerminalModesDeathTest, OpcodeZeroStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_DEATH looks for the text in the child's error output. The variable is set first so
    // that the child process inherits it.
    setenv("VORNHALE_LOG_STDERR", "1", 1);
    EXPECT_DEATH((void)Opcode(0), "opcode 0 is the end marker");
    EXPECT_DEATH(
        {
            Opcode op(5);
            op.setRawValue(0);
        },
        "opcode 0 is the end marker");
}

} // namespace
