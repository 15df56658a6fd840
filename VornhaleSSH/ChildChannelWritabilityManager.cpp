/*
 * Runs each change to the outbound flow controller through one helper that compares writability
 * before and after, so callers hear about a flip and not about every byte.
 */
#include "VornhaleSSH/ChildChannelWritabilityManager.hpp"

#include <limits>

#include "VornhaleSSH/SSHError.hpp"
#include "platform/Check.hpp"

namespace vornhale::ssh {

// While parentIsWritable is false both samples are false, so the counts still move but no change
// is reported.
template <typename F> std::optional<bool> ChildChannelWritabilityManager::change(F&& body) {
    const bool before = isWritable();
    body(watermarkedController);
    const bool after = isWritable();
    if (before == after) return std::nullopt;
    return after;
}

std::optional<bool> ChildChannelWritabilityManager::bufferBytes(std::uint64_t n) {
    return change([&](OutboundFlowController& c) {
        VORNHALE_PRECONDITION(c.bufferedBytes <= std::numeric_limits<std::uint64_t>::max() - n, "buffered count overflows");
        c.bufferedBytes += n;
    });
}

std::optional<bool> ChildChannelWritabilityManager::outboundWindowIncremented(std::uint32_t n) {
    // The sum is taken in 64 bits and checked first, so a refused grant changes nothing:
    // 4294967295 free plus 1 throws, plus 0 passes.
    if (std::uint64_t{watermarkedController.freeWindowSpace} + n > std::numeric_limits<std::uint32_t>::max())
        throw SSHError::protocolViolation("channel", "Peer incremented flow control window past UInt32.max");
    return change([&](OutboundFlowController& c) { c.freeWindowSpace += n; });
}

std::optional<bool> ChildChannelWritabilityManager::wroteBytes(std::uint64_t n) {
    return change([&](OutboundFlowController& c) {
        // Both bounds must hold, or the unsigned subtractions below would wrap to huge values.
        VORNHALE_PRECONDITION(n <= c.bufferedBytes && n <= c.freeWindowSpace, "more bytes sent than buffered or allowed");
        c.bufferedBytes -= n;
        c.freeWindowSpace -= static_cast<std::uint32_t>(n);
    });
}

std::string ChildChannelWritabilityManager::debugDescription() const {
    return std::string("ChildChannelWritabilityManager(parentIsWritable: ") + (parentIsWritable ? "true" : "false") +
           ", watermarkedController: " + watermarkedController.debugDescription() + ")";
}

} // namespace vornhale::ssh
