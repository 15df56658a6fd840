/*
 * Succeeds the promise when the presented key equals the pinned one; otherwise records and fails
 * with a mismatch, or with the captured key when none is pinned.
 */
#include "storage-sftp/HostKeyValidator.hpp"

namespace vornhale {

void HostKeyValidator::checkHostKey(const ssh::SSHPublicKey& hostKey, net::Promise<void> promise) {
    if (policy_.pinned && *policy_.pinned == hostKey) {
        promise.succeed();
        return;
    }
    auto refusal = std::make_exception_ptr(policy_.pinned ? SSHHandshakeError::hostKeyMismatch(hostKey)
                                                          : SSHHandshakeError::hostKeyCaptured(hostKey));
    diagnostics_->record(refusal);
    promise.fail(refusal);
}

} // namespace vornhale
