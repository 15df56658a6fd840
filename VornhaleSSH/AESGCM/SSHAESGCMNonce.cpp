/*
 * Keeps a 12-byte nonce whose last eight bytes count up; a caller reads bytes() for one packet and
 * then calls increment.
 */
#include "VornhaleSSH/AESGCM/SSHAESGCMNonce.hpp"

#include <algorithm>

#include "VornhaleSSH/SSHError.hpp"

namespace vornhale::ssh {

namespace {
std::uint64_t counterOf(const std::array<std::uint8_t, SSHAESGCMNonce::size>& bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 4; i < SSHAESGCMNonce::size; ++i) value = (value << 8) | bytes[i];
    return value;
}
} // namespace

SSHAESGCMNonce::SSHAESGCMNonce(std::span<const std::uint8_t> iv) {
    if (iv.size() != size) throw SSHError(SSHError::ErrorType::invalidNonceLength);
    std::copy(iv.begin(), iv.end(), bytes_.begin());
}

const std::array<std::uint8_t, SSHAESGCMNonce::size>& SSHAESGCMNonce::bytes() const {
    if (spent_) throw SSHError::protocolViolation("transport", "AES-GCM invocation counter exhausted");
    return bytes_;
}

void SSHAESGCMNonce::increment() {
    if (spent_) return;
    std::uint64_t counter = counterOf(bytes_);
    // Wrapping would hand out a nonce again under the same key.
    if (counter == UINT64_MAX) {
        // The maximum counter value could still be used; only the step past it sets the flag, and
        // bytes_ stays unchanged.
        spent_ = true;
        return;
    }
    ++counter;
    // Writes the lowest byte at the end of the array, so a counter ending in 00 FF becomes 01 00.
    for (std::size_t i = 0; i < 8; ++i) bytes_[size - 1 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

} // namespace vornhale::ssh
