#pragma once

#include <cstdint>

#include "VornhaleSSH/SSHChannelRequestEvent.hpp"
#include "VornhaleSSH/net/ByteBuffer.hpp"

namespace vornhale::ssh {

// The unit of data read from and written to an SSH child channel.
struct SSHChannelData {
    enum class DataType {
        channel,  // the ordinary stream (CHANNEL_DATA)
        stdErr,   // the peer's standard error (CHANNEL_EXTENDED_DATA, code 1)
    };
    DataType type = DataType::channel;
    net::ByteBuffer data;
    bool operator==(const SSHChannelData&) const = default;
};

} // namespace vornhale::ssh
