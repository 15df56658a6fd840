#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vornhale::testing {

// A blocking loopback TCP connection to a test server with a ten-second receive timeout,
// so a peer that goes quiet fails the test instead of holding it.
class SshdConnection {
public:
    explicit SshdConnection(int port);
    ~SshdConnection();
    SshdConnection(const SshdConnection&) = delete;
    SshdConnection& operator=(const SshdConnection&) = delete;

    // Sends every byte; throws when the connection breaks.
    void send(std::span<const std::uint8_t> bytes);
    // Some bytes into `into`, as many as came; throws when the peer closed or went quiet.
    std::size_t receive(std::span<std::uint8_t> into);
    // Whether bytes (or the peer's close) wait to be received, after at most `milliseconds`.
    bool readable(int milliseconds) const;

private:
    int fd_ = -1;
};

} // namespace vornhale::testing
