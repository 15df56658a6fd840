#pragma once

#include <cstdint>
#include <string>

namespace vornhale::ssh {

// The outbound window of one channel: what the peer lets us send, and what the user has
// written that is not sent yet. Writable while less is buffered than the window allows.
struct OutboundFlowController {
    std::uint32_t freeWindowSpace = 0;
    std::uint64_t bufferedBytes = 0;

    bool isWritable() const { return bufferedBytes < freeWindowSpace; }
    std::string debugDescription() const;
    bool operator==(const OutboundFlowController&) const = default;
};

} // namespace vornhale::ssh
