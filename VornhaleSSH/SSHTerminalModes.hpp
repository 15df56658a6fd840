#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "VornhaleSSH/net/ByteBuffer.hpp"

namespace vornhale::ssh {

// The terminal modes of a "pty-req" (RFC 4254 section 8): opcode to 32-bit argument. Only
// carried, compared and coded; nothing acts on them.
struct SSHTerminalModes {
    struct Opcode {
        // 0 ends the encoding and is never an opcode: making one stops the process.
        explicit Opcode(std::uint8_t rawValue);
        std::uint8_t rawValue() const { return rawValue_; }
        void setRawValue(std::uint8_t rawValue);
        // "SSHTerminalModes.Opcode.VINTR", or "SSHTerminalModes.Opcode(rawValue: 19)".
        std::string description() const;
        auto operator<=>(const Opcode&) const = default;

        static const Opcode VINTR, VQUIT, VERASE, VKILL, VEOF, VEOL, VEOL2, VSTART, VSTOP, VSUSP, VDSUSP, VREPRINT,
            VWERASE, VLNEXT, VFLUSH, VSWTCH, VSTATUS, VDISCARD;
        static const Opcode IGNPAR, PARMRK, INPCK, ISTRIP, INLCR, IGNCR, ICRNL, IUCLC, IXON, IXANY, IXOFF, IMAXBEL;
        static const Opcode ISIG, ICANON, XCASE, ECHO, ECHOE, ECHOK, ECHONL, NOFLSH, TOSTOP, IEXTEN, ECHOCTL, ECHOKE,
            PENDIN;
        static const Opcode OPOST, OLCUC, ONLCR, OCRNL, ONOCR, ONLRET;
        static const Opcode CS7, CS8, PARENB, PARODD;
        static const Opcode TTY_OP_ISPEED, TTY_OP_OSPEED;

    private:
        std::uint8_t rawValue_;
    };

    struct OpcodeValue {
        std::uint32_t rawValue = 0;
        auto operator<=>(const OpcodeValue&) const = default;
    };

    struct OpcodeHash {
        std::size_t operator()(const Opcode& opcode) const noexcept { return opcode.rawValue(); }
    };

    std::unordered_map<Opcode, OpcodeValue, OpcodeHash> modeMapping;

    // Order-free: the same pairs are equal and hash alike whatever their order.
    bool operator==(const SSHTerminalModes& other) const { return modeMapping == other.modeMapping; }
    std::size_t hashValue() const;
};

// The mode string's content: pairs until 0, an opcode of 160 or more, or the end. Throws
// SSHError protocolViolation ("ssh-connection", "invalid encoded terminal modes") for an
// opcode without its four argument bytes.
SSHTerminalModes readSSHTerminalModes(net::ByteBuffer& buffer);
// Each entry in the mapping's own order, then 0; returns 5 per entry plus 1.
std::size_t writeSSHTerminalModes(net::ByteBuffer& buffer, const SSHTerminalModes& modes);

} // namespace vornhale::ssh
