#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vornhale::ssh {

// One AES-GCM nonce as SSH uses it: a 4-byte fixed field and an 8-byte big-endian invocation
// counter. The counter never wraps: incremented past its last value the nonce is spent, and a spent nonce
// is never handed out.
class SSHAESGCMNonce {
public:
    static constexpr std::size_t size = 12;

    // Throws SSHError invalidNonceLength unless `iv` is 12 bytes.
    explicit SSHAESGCMNonce(std::span<const std::uint8_t> iv);

    // Throws SSHError protocolViolation ("transport") once spent.
    const std::array<std::uint8_t, size>& bytes() const;
    bool isSpent() const { return spent_; }
    void increment();

private:
    std::array<std::uint8_t, size> bytes_{};
    bool spent_ = false;
};

} // namespace vornhale::ssh
