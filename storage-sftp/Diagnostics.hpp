#pragma once

#include <exception>
#include <mutex>
#include <optional>

#include "storage-sftp/SSHHandshakeError.hpp"

namespace vornhale {

// The first failures of one connection attempt, kept for the connection's life, so that the
// real cause is raised rather than the closing that follows it. Written on the event loop,
// read by the opener and the pool on other threads.
class Diagnostics {
public:
    // Keeps the first handshake error and the first other error; later ones are dropped.
    void record(std::exception_ptr error);
    template <typename E> void record(E error) { record(std::make_exception_ptr(std::move(error))); }

    std::optional<SSHHandshakeError> handshakeError() const;
    std::exception_ptr error() const;

private:
    mutable std::mutex lock_;
    std::optional<SSHHandshakeError> handshakeError_;
    std::exception_ptr error_;
};

} // namespace vornhale
