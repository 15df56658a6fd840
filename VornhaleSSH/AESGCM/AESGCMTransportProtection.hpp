#pragma once

#include <memory>

#include "VornhaleSSH/AESGCM/SSHAESGCMNonce.hpp"
#include "VornhaleSSH/SSHTransportProtection.hpp"

namespace vornhale::ssh {

// AES-GCM as OpenSSH uses it for SSH: the packet length in clear as additional data, no MAC
// of its own, a 16-byte tag. One cipher context per direction, keyed once; only the nonce
// changes per packet.
class AESGCMTransportProtection : public SSHTransportProtection {
public:
    static constexpr std::size_t tagSize = 16;
    static constexpr std::size_t blockSize = 16;

    ~AESGCMTransportProtection() override;
    AESGCMTransportProtection(const AESGCMTransportProtection&) = delete;
    AESGCMTransportProtection& operator=(const AESGCMTransportProtection&) = delete;

    const Scheme& scheme() const override { return scheme_; }
    std::size_t macByteCount() const override { return tagSize; }
    bool lengthIsEncrypted() const override { return false; }

    void replaceKeys(const SSHSessionKeys& keys) override;
    void decryptFirstBlock(ByteBuffer&) override {}
    ByteBuffer decryptAndVerifyRemainder(ByteBuffer& packet, std::uint32_t sequenceNumber) override;
    void encryptPacket(ByteBuffer& packet, std::uint32_t sequenceNumber) override;

protected:
    AESGCMTransportProtection(const Scheme& scheme, const SSHSessionKeys& keys);

private:
    struct Direction;
    const Scheme& scheme_;
    std::unique_ptr<Direction> outbound_;
    std::unique_ptr<Direction> inbound_;
};

} // namespace vornhale::ssh
