#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "VornhaleSSH/OutboundFlowController.hpp"

namespace vornhale::ssh {

// Turns a channel's outbound window into its writable flag. The parent's writability is
// sampled once, when the channel is made. Each operation returns the new writability when
// it changed.
class ChildChannelWritabilityManager {
public:
    explicit ChildChannelWritabilityManager(bool parentIsWritable) : parentIsWritable(parentIsWritable) {}

    // The user wrote n payload bytes.
    std::optional<bool> bufferBytes(std::uint64_t n);
    // The peer granted n bytes; a "channel" protocol violation past 2^32 - 1.
    std::optional<bool> outboundWindowIncremented(std::uint32_t n);
    // n payload bytes are being sent.
    std::optional<bool> wroteBytes(std::uint64_t n);

    bool isWritable() const { return parentIsWritable && watermarkedController.isWritable(); }
    std::string debugDescription() const;
    bool operator==(const ChildChannelWritabilityManager&) const = default;

    OutboundFlowController watermarkedController;
    bool parentIsWritable;

private:
    template <typename F> std::optional<bool> change(F&& body);
};

} // namespace vornhale::ssh
