#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "VornhaleSSH/net/ByteBuffer.hpp"

namespace vornhale::ssh {

// A part of a local file sent as channel data without passing through memory.
struct FileRegion {
    int descriptor = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const FileRegion&) const = default;
};

// The unit of data read from and written to an SSH child channel.
struct SSHChannelData {
    enum class DataType {
        channel,  // the ordinary stream (CHANNEL_DATA)
        stdErr,   // the peer's standard error (CHANNEL_EXTENDED_DATA, code 1)
    };
    DataType type = DataType::channel;
    std::variant<net::ByteBuffer, FileRegion> data;
};

// Outbound user events a session channel turns into channel requests.
struct SSHChannelRequestEvent {
    // Asks the peer to start a subsystem ("subsystem", RFC 4254 6.5).
    struct SubsystemRequest {
        SubsystemRequest(std::string subsystem, bool wantReply) : wantReply(wantReply), subsystem(std::move(subsystem)) {}
        bool wantReply;
        std::string subsystem;
    };
};

// The peer's answers to a channel request that wanted a reply.
struct ChannelSuccessEvent {};
struct ChannelFailureEvent {};

} // namespace vornhale::ssh
