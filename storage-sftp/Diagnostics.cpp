/*
 * Sorts each reported failure by type and keeps the first of each kind under a lock, handing out
 * copies to readers.
 */
#include "storage-sftp/Diagnostics.hpp"

namespace vornhale {

void Diagnostics::record(std::exception_ptr error) {
    if (!error) return;
    std::optional<SSHHandshakeError> handshake;
    try {
        // Rethrowing reveals the type behind the pointer; it is done before the lock is taken,
        // which keeps the locked part short.
        std::rethrow_exception(error);
    } catch (const SSHHandshakeError& e) {
        handshake = e;
    } catch (...) {
        // any other error goes to its own field
    }
    std::lock_guard guard(lock_);
    if (handshake) {
        if (!handshakeError_) handshakeError_ = std::move(handshake);
    } else if (!error_) {
        error_ = error;
    }
}

std::optional<SSHHandshakeError> Diagnostics::handshakeError() const {
    std::lock_guard guard(lock_);
    return handshakeError_;
}

std::exception_ptr Diagnostics::error() const {
    std::lock_guard guard(lock_);
    return error_;
}

} // namespace vornhale
