/*
 * Lets tests read the packet sequence numbers out of whichever phase a connection machine is in.
 */
#pragma once

#include <cstdint>
#include <variant>

#include "VornhaleSSH/SSHConnectionStateMachine.hpp"

namespace vornhale::ssh::testing {

// The packet sequence numbers a connection machine's phase holds, 0 in a phase without them.
inline std::uint32_t outboundSequence(const SSHConnectionStateMachine& machine) {
    return std::visit(
        [](const auto& record) -> std::uint32_t {
            // Decided at compile time for each phase type by whether it has a member of this name,
            // so renaming that member would quietly turn the result into 0.
            if constexpr (requires { record.serializer; })
                return record.serializer.sequenceNumber();
            else
                return 0;
        },
        machine.state());
}

inline std::uint32_t inboundSequence(const SSHConnectionStateMachine& machine) {
    return std::visit(
        [](const auto& record) -> std::uint32_t {
            // Works like outboundSequence, but looks for the parser, which counts incoming
            // packets.
            if constexpr (requires { record.parser; })
                return record.parser.sequenceNumber();
            else
                return 0;
        },
        machine.state());
}

} // namespace vornhale::ssh::testing
