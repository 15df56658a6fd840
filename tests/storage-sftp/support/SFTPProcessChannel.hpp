#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "VornhaleSSH/net/Channel.hpp"
#include "VornhaleSSH/net/EventLoopGroup.hpp"

namespace vornhale::testing {

// A child channel over a local process's pipes, standing in for an SSH session channel:
// the process's stdout arrives as SSHChannelData of the channel type, its stderr as the
// error stream, writes go to its stdin, and the "sftp" subsystem request is answered with
// success (or failure when told). Closing ends the process by its PID.
class SFTPProcessChannel final : public net::Channel {
public:
    struct Impl;
    // Starts the program, runs the initializer on the loop, then makes the channel active.
    static std::shared_ptr<SFTPProcessChannel> start(net::AsioEventLoop& loop, std::vector<std::string> argv,
                                                     std::function<void(net::Channel&)> initializer,
                                                     bool refuseSubsystem = false);
    SFTPProcessChannel(net::AsioEventLoop& loop, std::unique_ptr<Impl> impl);
    ~SFTPProcessChannel() override;

    pid_t pid() const;

    void doWrite(std::any data, net::OptionalPromise promise) override;
    void doFlush() override;
    void doRead() override {}
    void doClose(net::CloseMode mode, net::OptionalPromise promise) override;
    void doTriggerUserOutboundEvent(std::any event, net::OptionalPromise promise) override;

private:
    void activate();
    void readFrom(bool errorStream);
    void writePending();
    void closeAll();
    std::shared_ptr<SFTPProcessChannel> self() {
        return std::static_pointer_cast<SFTPProcessChannel>(shared_from_this());
    }
    std::unique_ptr<Impl> impl_;
};

// sftp-server as OpenSSH installs it, logging to stderr so the error stream carries text.
std::vector<std::string> sftpServerCommand(std::vector<std::string> extra = {});
// The scripted misbehaving peer, playing the given scenario; it appends a line to the
// marker file, when one is named, for every CLOSE it receives.
std::vector<std::string> scriptedPeerCommand(const std::string& scenario, const std::string& marker = {});

} // namespace vornhale::testing
