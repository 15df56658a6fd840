#pragma once

namespace vornhale::ssh {

// The read-only facts a child channel answers besides the event-loop options; read them
// with SSHChildChannel's accessors of the same names.
struct SSHChildChannelOptions {
    enum class Option { localChannelIdentifier, remoteChannelIdentifier, sshChannelType, peerMaximumMessageLength };
};

} // namespace vornhale::ssh
