#pragma once

#include <cstdint>
#include <optional>

namespace vornhale::ssh {

// The inbound window of one channel: what the peer may still send, and when to grant more.
// The window is topped up to the target minus what the user has not consumed, once window
// and unconsumed bytes together have fallen to half the target, so a slow reader throttles.
class ChildChannelWindowManager {
public:
    struct Increment {
        std::uint32_t rawValue = 0;
        bool operator==(const Increment&) const = default;
    };

    explicit ChildChannelWindowManager(std::uint32_t targetWindowSize)
        : targetWindowSize(targetWindowSize), currentWindowSize(targetWindowSize) {}

    // A data message of n payload bytes arrived; flowControlViolation when it does not fit.
    void bufferInboundBytes(std::uint64_t n);
    // The user consumed n bytes; the window adjust to send, if one is due.
    std::optional<Increment> unbufferBytes(std::uint64_t n);

    std::uint32_t targetWindowSize;
    std::uint32_t bufferedBytes = 0;
    std::uint32_t currentWindowSize;
};

} // namespace vornhale::ssh
