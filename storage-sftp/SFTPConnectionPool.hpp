#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/WaitClock.hpp"
#include "storage-sftp/SSHConnection.hpp"

namespace vornhale {

// Lends a storage's SSH connections to concurrent operations: opens them on demand up to a
// limit, shares a connection when the pool is full, keeps idle ones for a while, forgets
// broken ones, and lowers its limit for a while when the server refuses one more.
class SFTPConnectionPool {
public:
    // Runs on an opening's own thread; the pool's shutdown stops the token.
    using Opener = std::function<std::shared_ptr<SSHConnection>(std::stop_token)>;
    static constexpr double loweredLimitSeconds = 300;

    struct Entry;
    struct Lease {
        std::shared_ptr<Entry> entry;
        std::shared_ptr<SSHConnection> connection;
        bool reused = false;  // an idle connection taken as it was; it may have gone stale
    };

    SFTPConnectionPool(std::int64_t limit, double idleTimeoutSeconds, Opener open,
                       std::shared_ptr<WaitClock> clock = WaitClock::system());
    ~SFTPConnectionPool();
    SFTPConnectionPool(const SFTPConnectionPool&) = delete;
    SFTPConnectionPool& operator=(const SFTPConnectionPool&) = delete;

    // Blocks until the entry's opening finished; a caller's stop does not end that wait,
    // the opener's own time-outs do. Raises the opener's error when no retry is due.
    Lease acquire(bool preferShared = false);
    void release(const Lease& lease, bool discard = false);
    void closeIdle();
    // Drops every entry, stops the openings under way and waits for them, and closes every
    // connection.
    void shutdown();
    // A closed connection without detail gets the detail of the connection's recorded error.
    static std::exception_ptr refineError(std::exception_ptr error, const SSHConnection& connection);

    std::int64_t limit() const;
    std::size_t entryCount() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace vornhale
