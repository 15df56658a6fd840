#pragma once

#include <memory>
#include <stop_token>

#include "VornhaleSSH/net/Channel.hpp"
#include "storage-sftp/Diagnostics.hpp"
#include "storage-sftp/HostKeyValidator.hpp"
#include "storage-sftp/SFTPCredentialSource.hpp"
#include "storage-sftp/SFTPSession.hpp"
#include "storage-sftp/SSHEndpoint.hpp"

namespace vornhale {

// How long an opening may take; tests shorten them.
struct SSHConnectionLimits {
    net::Duration connect = std::chrono::seconds(15);
    // From the TCP connection until the SFTP session exists.
    net::Duration handshake = std::chrono::seconds(30);
};

// One signed-in SSH connection with its SFTP session. Closing it closes the TCP channel; the
// SSH handler then closes the SFTP channel, whose handler fails what still waits.
class SSHConnection {
public:
    static constexpr std::int64_t maximumPacketSize = 262144;

    // Blocks until the SFTP session is ready. Raises the attempt's real cause: a recorded
    // SSHHandshakeError first, then the first other recorded error, else what ended it. A stop
    // closes the channel once it is connected (the TCP connect itself ends at its own limit)
    // and raises OperationCancelled.
    static std::shared_ptr<SSHConnection> open(const SSHEndpoint& endpoint, const SSHCredentials& credentials,
                                               const HostKeyPolicy& policy, const SSHConnectionLimits& limits = {},
                                               std::stop_token stop = {});

    SSHConnection(std::shared_ptr<SFTPSession> session, std::shared_ptr<net::Channel> channel,
                  std::shared_ptr<Diagnostics> diagnostics)
        : session_(std::move(session)), channel_(std::move(channel)), diagnostics_(std::move(diagnostics)) {}
    ~SSHConnection();
    SSHConnection(const SSHConnection&) = delete;
    SSHConnection& operator=(const SSHConnection&) = delete;

    const std::shared_ptr<SFTPSession>& session() const { return session_; }
    const std::shared_ptr<net::Channel>& channel() const { return channel_; }
    const std::shared_ptr<Diagnostics>& diagnostics() const { return diagnostics_; }
    bool isActive() const { return channel_->isActive(); }
    // Closes the TCP channel without waiting.
    void close() const;

private:
    std::shared_ptr<SFTPSession> session_;
    std::shared_ptr<net::Channel> channel_;
    std::shared_ptr<Diagnostics> diagnostics_;
};

} // namespace vornhale
