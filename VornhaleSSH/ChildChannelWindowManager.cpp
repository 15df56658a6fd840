/*
 * Tracks two counters that move against each other: arriving data shifts bytes from window to
 * buffered count, and consumption drains that count and may reopen the window.
 */
#include "VornhaleSSH/ChildChannelWindowManager.hpp"

#include <limits>

#include "VornhaleSSH/SSHError.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

void ChildChannelWindowManager::bufferInboundBytes(std::uint64_t n) {
    // Checked before either counter changes, so a refused message leaves both as they were.
    if (n > currentWindowSize || std::uint64_t{bufferedBytes} + n > std::numeric_limits<std::uint32_t>::max())
        throw SSHError::flowControlViolation(currentWindowSize, static_cast<std::uint32_t>(
                                                                    std::min<std::uint64_t>(n, UINT32_MAX)));
    bufferedBytes += static_cast<std::uint32_t>(n);
    currentWindowSize -= static_cast<std::uint32_t>(n);
}

std::optional<ChildChannelWindowManager::Increment> ChildChannelWindowManager::unbufferBytes(std::uint64_t n) {
    VORNHALE_PRECONDITION(n <= bufferedBytes, "more bytes consumed than were buffered");
    bufferedBytes -= static_cast<std::uint32_t>(n);
    const std::uint64_t used = std::uint64_t{bufferedBytes} + currentWindowSize;
    // With target 100, 20 bytes left buffered and a window of 20, used is 40, so 60 is granted and
    // the window becomes 80.
    if (used > targetWindowSize / 2) return std::nullopt;
    const auto increment = static_cast<std::uint32_t>(targetWindowSize - used);
    currentWindowSize = targetWindowSize - bufferedBytes;
    return Increment{increment};
}

} // namespace vornhale::ssh
