#pragma once

#include <cstdint>
#include <variant>

#include "VornhaleSSH/SSHChannelRequestEvent.hpp"
#include "VornhaleSSH/net/ByteBuffer.hpp"

namespace vornhale::ssh {

// A part of a local file as channel data; a child channel refuses it (it sends bytes only).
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
    bool operator==(const SSHChannelData&) const = default;
};

} // namespace vornhale::ssh
