#include "core/record/WalCheckpointer.hpp"

#include <string>

namespace vornhale {

WalCheckpointer::WalCheckpointer(std::filesystem::path database, std::chrono::milliseconds every, Logger log)
    : database_(std::move(database)), every_(every), log_(std::move(log)), connection_(database_, false) {
    turnOffAutomatic(connection_);
    // Starting the log over waits for the writer and for readers of the log, and writers wait
    // for it meanwhile: it gives up soon, and goes again at the next turn.
    connection_.execute("PRAGMA busy_timeout=" + std::to_string(restartWait.count()));
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

WalCheckpointer::~WalCheckpointer() {
    thread_.request_stop();
    wake_.notify_all();
}

void WalCheckpointer::turnOffAutomatic(SQLiteDatabase& connection) { connection.execute("PRAGMA wal_autocheckpoint=0"); }

WalCheckpointer::Result WalCheckpointer::checkpoint(std::string_view mode) {
    // One row: whether it gave up waiting, the log's frames, the frames copied (-1 without a log).
    const auto rows = connection_.query("PRAGMA wal_checkpoint(" + std::string(mode) + ")");
    if (rows.empty() || rows[0].size() < 3) return {};
    const auto column = [&](std::size_t i) { return rows[0][i].integer().value_or(-1); };
    return Result{column(0) != 0, column(1), column(2)};
}

void WalCheckpointer::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, stop, every_, [&] { return stop.stop_requested(); });
        if (stop.stop_requested()) return;
        lock.unlock();
        try {
            // Copies what no reader still needs, never waiting for the writing connection.
            auto result = checkpoint("PASSIVE");
            if (result.frames > mostLogFrames) {
                const auto restart = checkpoint("RESTART");
                if (restart.whole()) result = restart;
            }
            if (result.whole()) ++caughtUp_;
        } catch (const std::exception& e) {
            log_.error("checkpointing {} failed: {}", database_.string(), e.what());
        }
        lock.lock();
    }
}

} // namespace vornhale
