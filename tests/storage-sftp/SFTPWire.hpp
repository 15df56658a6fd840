#pragma once

// Builds the bytes a server sends, for the SFTP tests.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Error.hpp"

namespace vornhale::testing {

struct Wire {
    Bytes bytes;
    Wire& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Wire& u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> shift));
        return *this;
    }
    Wire& u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        return u32(static_cast<std::uint32_t>(v));
    }
    Wire& str(const std::string& s) {
        u32(static_cast<std::uint32_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Wire& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
};

// A whole frame: length, type, then the payload (request id included where there is one).
inline Bytes frame(std::uint8_t type, const Bytes& payload) {
    Wire w;
    w.u32(static_cast<std::uint32_t>(payload.size() + 1)).u8(type).raw(payload);
    return w.bytes;
}

} // namespace vornhale::testing
