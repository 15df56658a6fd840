/*
 * Codes terminal modes as five-byte entries, an opcode byte then a 32-bit argument, and gives
 * opcodes printable names. The reader fills a map and the writer walks it, so the order of entries
 * is not kept from one to the other. Opcode 0 ends the list on the wire, which is why the opcode
 * type refuses it and the reader tests for it before making one.
 */
#include "VornhaleSSH/SSHTerminalModes.hpp"

#include <array>
#include <string_view>

#include "VornhaleSSH/SSHError.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

using Opcode = SSHTerminalModes::Opcode;

namespace {

struct Named {
    std::uint8_t value;
    std::string_view name;
};

// Used for descriptions only: an opcode with no row here, such as 19, is still read, kept and
// written. A new row needs the array size raised with it.
constexpr std::array<Named, 55> namedOpcodes = {{
    {1, "VINTR"},   {2, "VQUIT"},    {3, "VERASE"},  {4, "VKILL"},   {5, "VEOF"},     {6, "VEOL"},    {7, "VEOL2"},
    {8, "VSTART"},  {9, "VSTOP"},    {10, "VSUSP"},  {11, "VDSUSP"}, {12, "VREPRINT"}, {13, "VWERASE"}, {14, "VLNEXT"},
    {15, "VFLUSH"}, {16, "VSWTCH"},  {17, "VSTATUS"}, {18, "VDISCARD"}, {30, "IGNPAR"}, {31, "PARMRK"}, {32, "INPCK"},
    {33, "ISTRIP"}, {34, "INLCR"},   {35, "IGNCR"},  {36, "ICRNL"},  {37, "IUCLC"},   {38, "IXON"},   {39, "IXANY"},
    {40, "IXOFF"},  {41, "IMAXBEL"}, {50, "ISIG"},   {51, "ICANON"}, {52, "XCASE"},   {53, "ECHO"},   {54, "ECHOE"},
    {55, "ECHOK"},  {56, "ECHONL"},  {57, "NOFLSH"}, {58, "TOSTOP"}, {59, "IEXTEN"},  {60, "ECHOCTL"}, {61, "ECHOKE"},
    {62, "PENDIN"}, {70, "OPOST"},   {71, "OLCUC"},  {72, "ONLCR"},  {73, "OCRNL"},   {74, "ONOCR"},  {75, "ONLRET"},
    {90, "CS7"},    {91, "CS8"},     {92, "PARENB"}, {93, "PARODD"}, {128, "TTY_OP_ISPEED"}, {129, "TTY_OP_OSPEED"},
}};

// Opcodes from here on carry no argument and end the string.
constexpr std::uint8_t firstWithoutArgument = 160;

} // namespace

Opcode::Opcode(std::uint8_t rawValue) : rawValue_(rawValue) {
    VORNHALE_PRECONDITION(rawValue != 0, "terminal mode opcode 0 is the end marker");
}

// Repeats the constructor's check, since a stored 0 would be written as an early end marker and
// hide the entries after it.
void Opcode::setRawValue(std::uint8_t rawValue) {
    VORNHALE_PRECONDITION(rawValue != 0, "terminal mode opcode 0 is the end marker");
    rawValue_ = rawValue;
}

std::string Opcode::description() const {
    for (const auto& named : namedOpcodes)
        if (named.value == rawValue_) return "SSHTerminalModes.Opcode." + std::string(named.name);
    return "SSHTerminalModes.Opcode(rawValue: " + std::to_string(rawValue_) + ")";
}

// The constructor is not constexpr, so static initialisers in other source files must not rely on
// these being built yet.
const Opcode Opcode::VINTR{1}, Opcode::VQUIT{2}, Opcode::VERASE{3}, Opcode::VKILL{4}, Opcode::VEOF{5}, Opcode::VEOL{6},
    Opcode::VEOL2{7}, Opcode::VSTART{8}, Opcode::VSTOP{9}, Opcode::VSUSP{10}, Opcode::VDSUSP{11}, Opcode::VREPRINT{12},
    Opcode::VWERASE{13}, Opcode::VLNEXT{14}, Opcode::VFLUSH{15}, Opcode::VSWTCH{16}, Opcode::VSTATUS{17},
    Opcode::VDISCARD{18};
const Opcode Opcode::IGNPAR{30}, Opcode::PARMRK{31}, Opcode::INPCK{32}, Opcode::ISTRIP{33}, Opcode::INLCR{34},
    Opcode::IGNCR{35}, Opcode::ICRNL{36}, Opcode::IUCLC{37}, Opcode::IXON{38}, Opcode::IXANY{39}, Opcode::IXOFF{40},
    Opcode::IMAXBEL{41};
const Opcode Opcode::ISIG{50}, Opcode::ICANON{51}, Opcode::XCASE{52}, Opcode::ECHO{53}, Opcode::ECHOE{54},
    Opcode::ECHOK{55}, Opcode::ECHONL{56}, Opcode::NOFLSH{57}, Opcode::TOSTOP{58}, Opcode::IEXTEN{59},
    Opcode::ECHOCTL{60}, Opcode::ECHOKE{61}, Opcode::PENDIN{62};
const Opcode Opcode::OPOST{70}, Opcode::OLCUC{71}, Opcode::ONLCR{72}, Opcode::OCRNL{73}, Opcode::ONOCR{74},
    Opcode::ONLRET{75};
const Opcode Opcode::CS7{90}, Opcode::CS8{91}, Opcode::PARENB{92}, Opcode::PARODD{93};
const Opcode Opcode::TTY_OP_ISPEED{128}, Opcode::TTY_OP_OSPEED{129};

std::size_t SSHTerminalModes::hashValue() const {
    // A sum does not depend on the order of the entries.
    std::size_t sum = 0;
    // Multiplying the opcode ties each value to its own opcode. With plain additions, {1:5, 2:6}
    // and {1:6, 2:5} would both give 14.
    for (const auto& [opcode, value] : modeMapping)
        sum += (std::size_t{opcode.rawValue()} * 0x9E3779B97F4A7C15ULL) ^ std::hash<std::uint32_t>{}(value.rawValue);
    return sum;
}

SSHTerminalModes readSSHTerminalModes(net::ByteBuffer& buffer) {
    SSHTerminalModes modes;
    modes.modeMapping.reserve(buffer.readableBytes() / 5);
    // Running out of bytes here is a normal end, so an empty buffer gives an empty mapping and a
    // missing end marker is accepted.
    while (auto opcode = buffer.readInteger<std::uint8_t>()) {
        // The ending byte has been consumed, and what follows it stays unread. The bytes 03 00 00
        // 00 7F 00 give VERASE = 127, then stop at the 0.
        if (*opcode == 0 || *opcode >= firstWithoutArgument) break;
        auto argument = buffer.readInteger<std::uint32_t>();
        if (!argument) throw SSHError::protocolViolation("ssh-connection", "invalid encoded terminal modes");
        // A repeated opcode keeps its last argument.
        modes.modeMapping.insert_or_assign(Opcode(*opcode), SSHTerminalModes::OpcodeValue{*argument});
    }
    return modes;
}

std::size_t writeSSHTerminalModes(net::ByteBuffer& buffer, const SSHTerminalModes& modes) {
    std::size_t n = 0;
    for (const auto& [opcode, value] : modes.modeMapping) {
        n += buffer.writeInteger<std::uint8_t>(opcode.rawValue());
        n += buffer.writeInteger<std::uint32_t>(value.rawValue);
    }
    // The end marker is written for an empty mapping too, which then takes one byte.
    return n + buffer.writeInteger<std::uint8_t>(0);
}

} // namespace vornhale::ssh
