#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "VornhaleSSH/SSHMessage.hpp"
#include "VornhaleSSH/SSHTransportProtection.hpp"

namespace vornhale::ssh {

// Cuts received bytes into the peer's identification line and then its binary packets,
// opened by the inbound protection once one is installed.
class SSHPacketParser {
public:
    static constexpr std::uint32_t maximumCleartextPacketLength = 262144;
    static constexpr std::size_t maximumVersionLineLength = 255;
    static constexpr std::size_t maximumBannerLineLength = 8192;
    static constexpr std::size_t maximumPreambleLines = 1024;

    enum class Phase {
        initialized,
        cleartextWaitingForLength,
        cleartextWaitingForBytes,
        encryptedWaitingForLength,
        encryptedWaitingForBytes,
    };

    // A connection numbers the peer's packets from 0; another start makes the wrap at 2^32
    // reachable.
    SSHPacketParser(bool isServer, std::uint32_t maximumEncryptedPacketLength, std::uint32_t firstSequenceNumber = 0);

    // Takes every readable byte of `bytes`.
    void append(ByteBuffer& bytes);
    // The next whole message, or nothing until more bytes come. After a failure the read
    // position stands at the start of the failed packet or line.
    std::optional<SSHMessage> nextPacket();
    // Only at a packet boundary.
    void installInboundProtection(std::shared_ptr<SSHTransportProtection> protection);

    Phase phase() const { return phase_; }
    std::uint32_t sequenceNumber() const { return sequenceNumber_; }
    const ByteBuffer& buffer() const { return buffer_; }

private:
    std::optional<SSHMessage> readVersion();
    std::optional<SSHMessage> readCleartext();
    std::optional<SSHMessage> readEncrypted();
    SSHMessage messageOf(ByteBuffer& payload);
    void discardConsumed();

    bool isServer_;
    ByteBuffer buffer_;
    Phase phase_ = Phase::initialized;
    std::uint64_t waitingFor_ = 0;  // the packet length, or bytes after it when encrypted
    std::shared_ptr<SSHTransportProtection> protection_;
    std::uint32_t sequenceNumber_ = 0;
    std::uint32_t maximumEncryptedPacketLength_;
    std::size_t preambleLineCount_ = 0;
};

} // namespace vornhale::ssh
