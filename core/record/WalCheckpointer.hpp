#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/record/SQLiteDatabase.hpp"
#include "platform/Log.hpp"

namespace vornhale {

// Moves a database's write-ahead log into it from a connection of its own, every `every`,
// off the threads that write. A commit that fills the log past SQLite's automatic checkpoint
// would otherwise copy it and wait for its flush while it holds its connection, and every
// writer and reader of that connection with it.
//
// The owner turns the automatic checkpoint off on its own connection (turnOffAutomatic)
// before it writes; the checkpoints stop, and the thread is joined, on destruction.
class WalCheckpointer {
public:
    WalCheckpointer(std::filesystem::path database, std::chrono::milliseconds every, Logger log);
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    static void turnOffAutomatic(SQLiteDatabase& connection);

    // A log of more frames than this is copied in whole and started over from its beginning,
    // writers waiting the moment that takes: under writes that never pause a passive
    // checkpoint never reaches the end of the log, and SQLite starts a log over only after one
    // that did, so the log would grow for as long as the writes go on, and keep that size on
    // the disk. 8 MiB of SQLite's 4 KiB pages.
    static constexpr std::int64_t mostLogFrames = 2048;
    static constexpr std::chrono::milliseconds restartWait{200};

    // How many checkpoints copied the whole log as it stood when they began. Once one that
    // began after the last commit has, the next writer starts the log over from its beginning
    // and the log's file is reused instead of growing.
    std::uint64_t caughtUp() const noexcept { return caughtUp_.load(); }

private:
    struct Result {
        bool busy = true;
        std::int64_t frames = 0;
        std::int64_t copied = -1;
        bool whole() const noexcept { return !busy && copied == frames; }
    };
    Result checkpoint(std::string_view mode);
    void run(std::stop_token stop);

    const std::filesystem::path database_;
    const std::chrono::milliseconds every_;
    const Logger log_;
    SQLiteDatabase connection_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::atomic<std::uint64_t> caughtUp_{0};
    std::jthread thread_;
};

} // namespace vornhale
