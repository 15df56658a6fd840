// The terminal-modes reader over any mode string: modes or its one refusal; the modes it
// reads encode into a string that reads as the same modes.
#include <cstdint>

#include "FuzzCheck.hpp"
#include "VornhaleSSH/SSHError.hpp"
#include "VornhaleSSH/SSHTerminalModes.hpp"

using namespace vornhale::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vornhale::net::ByteBuffer buffer(std::span<const std::uint8_t>(data, size));
    try {
        const SSHTerminalModes modes = readSSHTerminalModes(buffer);
        vornhale::net::ByteBuffer written;
        FUZZ_CHECK(writeSSHTerminalModes(written, modes) == 5 * modes.modeMapping.size() + 1);
        FUZZ_CHECK(readSSHTerminalModes(written) == modes);
    } catch (const SSHError& error) {
        FUZZ_CHECK(error.type() == SSHError::ErrorType::protocolViolation);
    }
    return 0;
}
