#pragma once

#include <cstdint>
#include <memory>

#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/SSHTransportProtection.hpp"

namespace vornhale::ssh {

// Writes our identification line and then every message as one binary packet, in clear
// until the outbound protection is installed and sealed by it afterwards.
class SSHPacketSerializer {
public:
    enum class Phase { initialized, cleartext, encrypted };

    // A connection numbers its packets from 0; another start makes the wrap at 2^32 reachable.
    explicit SSHPacketSerializer(std::uint32_t firstSequenceNumber = 0) : sequenceNumber_(firstSequenceNumber) {}

    // Appends `message` to `out`; bytes already readable there stay readable and untouched.
    // A failed seal leaves the sequence number as it was.
    void serialize(const SSHMessage& message, ByteBuffer& out);
    // From the next packet on; not before the identification line.
    void installOutboundProtection(std::shared_ptr<SSHTransportProtection> protection);

    Phase phase() const { return phase_; }
    std::uint32_t sequenceNumber() const { return sequenceNumber_; }

private:
    Phase phase_ = Phase::initialized;
    std::shared_ptr<SSHTransportProtection> protection_;
    std::uint32_t sequenceNumber_ = 0;
};

} // namespace vornhale::ssh
