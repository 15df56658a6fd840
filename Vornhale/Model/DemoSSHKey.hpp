#pragma once

#include <mutex>
#include <optional>

#include "storage-sftp/SSHKeyPair.hpp"

namespace vornhale {

// The throwaway key pair that demo mode shows as the application's own: made on first use,
// kept in memory for the life of the process and never written to the keyring. There is one,
// made with the process.
class DemoSSHKey {
public:
    static DemoSSHKey& shared() { return shared_; }

    std::mutex lock;                 // guards pair
    std::optional<SSHKeyPair> pair;  // absent until first asked for

private:
    static DemoSSHKey shared_;
};

} // namespace vornhale
