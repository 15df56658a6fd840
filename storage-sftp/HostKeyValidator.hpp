#pragma once

#include <memory>
#include <optional>

#include "VornhaleSSH/SSHClientServerAuthenticationDelegate.hpp"
#include "storage-sftp/Diagnostics.hpp"

namespace vornhale {

// Which host key a connection trusts: exactly the pinned one, or none, to report the presented one.
struct HostKeyPolicy {
    std::optional<ssh::SSHPublicKey> pinned;  // absent: capture

    static HostKeyPolicy pin(ssh::SSHPublicKey key) { return HostKeyPolicy{std::move(key)}; }
    static HostKeyPolicy capture() { return HostKeyPolicy{}; }
};

// Accepts the pinned host key only; records its refusal before it refuses, so that the
// opener raises it and not the closing of the connection that follows.
class HostKeyValidator final : public ssh::SSHClientServerAuthenticationDelegate {
public:
    HostKeyValidator(HostKeyPolicy policy, std::shared_ptr<Diagnostics> diagnostics)
        : policy_(std::move(policy)), diagnostics_(std::move(diagnostics)) {}

    void checkHostKey(const ssh::SSHPublicKey& hostKey, net::Promise<void> promise) override;

private:
    HostKeyPolicy policy_;
    std::shared_ptr<Diagnostics> diagnostics_;
};

} // namespace vornhale
