#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/RoomEvent.hpp"
#include "core/SQLiteDatabase.hpp"
#include "platform/Error.hpp"

namespace vornhale {

// A kept folder's state database (state.sqlite) and the one connection to it. The
// connection's lock is the store's lock: the store keeps none of its own, and other
// components use `db()` for their transactions, flushing and change stamps.
class RoomStore {
public:
    // The quick check on a read-write opening found the file damaged.
    class RecordDamaged : public Error {
    public:
        explicit RecordDamaged(std::string detail);
        const std::string& detail() const noexcept { return detail_; }

    private:
        std::string detail_;
    };

    // Read-write: creates the folder of `url` and the file when missing, checks the file
    // for damage and brings its schema up to date. Read-only: opens the file as it is,
    // whatever schema it has. Throws PosixError, SQLiteError or RecordDamaged.
    RoomStore(std::filesystem::path url, bool readOnly);
    RoomStore(const RoomStore&) = delete;
    RoomStore& operator=(const RoomStore&) = delete;

    const std::shared_ptr<SQLiteDatabase>& db() const noexcept { return db_; }
    const std::filesystem::path& url() const noexcept { return url_; }
    bool readOnly() const noexcept { return readOnly_; }
    // Row changes made by updates that only move a file's last-use time.
    std::int64_t usedWrites() const noexcept { return usedWrites_; }

    // Meta markers. `meta` gives nothing for a missing key, a value that is not text, or a
    // failed read; `setMeta` with no value deletes the key.
    std::optional<std::string> meta(const std::string& key);
    void setMeta(const std::string& key, const std::optional<std::string>& value);

    // Activity events. Logging and trimming are best effort and never throw; `events`
    // gives the newest `limit` events, newest first, and throws SQLiteError.
    void log(const RoomEvent& event);
    void trimEvents(std::int64_t before);
    std::vector<RoomEvent> events(std::int64_t limit);

private:
    void checkForDamage();
    void migrate();

    std::shared_ptr<SQLiteDatabase> db_;
    std::filesystem::path url_;
    std::int64_t usedWrites_ = 0; // changed only under the connection's lock
    bool readOnly_;
};

} // namespace vornhale
