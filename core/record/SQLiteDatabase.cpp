#include "core/record/SQLiteDatabase.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sqlite3.h>
#include <unistd.h>

namespace vornhale {

SQLiteError::SQLiteError(int code, std::string message)
    : Error("SQLite " + std::to_string(code) + ": " + message), code_(code), sqliteMessage_(std::move(message)) {}

std::optional<std::int64_t> SQLValue::integer() const {
    if (const auto* v = std::get_if<std::int64_t>(&value_)) return *v;
    return std::nullopt;
}

std::optional<std::string> SQLValue::text() const {
    if (const auto* v = std::get_if<std::string>(&value_)) return *v;
    return std::nullopt;
}

std::optional<Bytes> SQLValue::blob() const {
    if (const auto* v = std::get_if<Bytes>(&value_)) return *v;
    return std::nullopt;
}

namespace {

// Truncates toward zero; out-of-range values saturate and NaN gives 0, so no double
// ever reaches an undefined conversion.
std::int64_t truncatedInteger(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

SQLValue columnValue(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return SQLValue(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
        return SQLValue(truncatedInteger(sqlite3_column_double(statement, column)));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return SQLValue(std::string(text ? text : ""));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
        const int size = sqlite3_column_bytes(statement, column);
        if (!data || size <= 0) return SQLValue(Bytes{});
        return SQLValue(Bytes(data, data + size));
    }
    default:
        return SQLValue();
    }
}

// Leaves a cached statement ready for its next use, whatever happened to it.
struct StatementReset {
    sqlite3_stmt* statement;
    ~StatementReset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

// The flush the platform gives for a file on stable storage; on Linux fsync reaches it.
// Only for files SQLite holds no locks on: closing any descriptor of a file drops every
// POSIX lock this process holds on it.
bool flushFile(const std::string& path, bool missingIsFine) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return missingIsFine && errno == ENOENT;
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

// Flushes one of the connection's own open files through SQLite's file object, so that
// no descriptor of ours is opened or closed beside SQLite's. Empty when the connection
// has not opened that file.
std::optional<bool> flushOpenFile(sqlite3* handle, int which) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(handle, "main", which, &file) != SQLITE_OK || !file || !file->pMethods)
        return std::nullopt;
    return file->pMethods->xSync(file, SQLITE_SYNC_FULL) == SQLITE_OK;
}

// The page cache of a read-write connection: 128 MiB, enough for the indexes of a folder of some
// 100,000 files; only the pages read take memory, so a small record keeps a small cache.
constexpr int cacheKiB = 128 * 1024;
// The log's size at which a commit copies it into the database: 64 MiB of 4 KiB pages.
constexpr int autocheckpointPages = 16384;
// What the log's file is cut back to when a writer starts the log over after a checkpoint: a
// log keeps the size of its largest burst on the disk otherwise, however small the record.
constexpr std::int64_t logSizeLimit = 4 << 20;
// How long a statement waits for a lock another connection holds.
constexpr int busyTimeoutMs = 5000;

} // namespace

SQLiteDatabase::SQLiteDatabase(std::filesystem::path path, bool readOnly) : path_(std::move(path)) {
    const int flags = readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX
                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path_.c_str(), &handle_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = handle_ ? sqlite3_errmsg(handle_) : "cannot open";
        closeConnection();
        throw SQLiteError(rc, message);
    }
    sqlite3_busy_timeout(handle_, busyTimeoutMs);
    if (readOnly) return;
    try {
        execute("PRAGMA journal_mode=WAL");
        execute("PRAGMA synchronous=NORMAL");
        execute("PRAGMA checkpoint_fullfsync=ON");
        // A transaction's pages stay in memory until its commit: with SQLite's 2 MiB a batch
        // that touches the indexes of a large folder spills them to the log before the commit
        // and reads them back, and writes them again at the commit.
        execute("PRAGMA cache_size=-" + std::to_string(cacheKiB));
        // Statement journals and sorts stay in memory instead of temporary files.
        execute("PRAGMA temp_store=MEMORY");
        // The log is copied into the database once it holds this many pages, instead of SQLite's
        // 1,000: each copy writes every page the log holds, and the same index pages come back
        // batch after batch; the log stays bounded all the same.
        execute("PRAGMA wal_autocheckpoint=" + std::to_string(autocheckpointPages));
        execute("PRAGMA journal_size_limit=" + std::to_string(logSizeLimit));
    } catch (...) {
        closeConnection();
        throw;
    }
}

SQLiteDatabase::~SQLiteDatabase() { closeConnection(); }

void SQLiteDatabase::closeConnection() noexcept {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    statements_.clear();
    if (handle_) sqlite3_close(handle_);
    handle_ = nullptr;
}

void SQLiteDatabase::fail(int code) { throw SQLiteError(code, sqlite3_errmsg(handle_)); }

void SQLiteDatabase::execute(const std::string& sql) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const int rc = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
}

sqlite3_stmt* SQLiteDatabase::prepare(std::string_view sql) {
    if (auto found = statements_.find(sql); found != statements_.end()) return found->second;
    std::string text(sql);
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(handle_, text.c_str(), -1, &statement, nullptr);
    if (rc != SQLITE_OK || !statement) {
        sqlite3_finalize(statement);
        fail(rc);
    }
    statements_.emplace(std::move(text), statement);
    return statement;
}

void SQLiteDatabase::bind(const SQLArguments& arguments, sqlite3_stmt* statement) {
    int position = 1;
    for (const SQLValue& argument : arguments) {
        int rc = SQLITE_OK;
        const SQLValue::Storage& value = argument.storage();
        switch (argument.kind()) {
        case SQLValue::Kind::integer:
            rc = sqlite3_bind_int64(statement, position, std::get<std::int64_t>(value));
            break;
        case SQLValue::Kind::text:
            rc = sqlite3_bind_text(statement, position, std::get<std::string>(value).c_str(), -1, SQLITE_TRANSIENT);
            break;
        case SQLValue::Kind::blob: {
            const Bytes& bytes = std::get<Bytes>(value);
            // A zero-length blob, not NULL: SQLite needs a non-null pointer for that.
            static const std::uint8_t empty = 0;
            rc = sqlite3_bind_blob64(statement, position, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                                     SQLITE_TRANSIENT);
            break;
        }
        case SQLValue::Kind::null:
            rc = sqlite3_bind_null(statement, position);
            break;
        }
        if (rc != SQLITE_OK) fail(rc);
        ++position;
    }
}

int SQLiteDatabase::run(std::string_view sql, const SQLArguments& arguments) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    sqlite3_stmt* statement = prepare(sql);
    StatementReset reset{statement};
    bind(arguments, statement);
    const int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rc);
    return sqlite3_changes(handle_);
}

std::vector<SQLRow> SQLiteDatabase::queryRows(std::string_view sql, const SQLArguments& arguments) {
    sqlite3_stmt* statement = prepare(sql);
    StatementReset reset{statement};
    bind(arguments, statement);
    const int columns = std::max(0, sqlite3_column_count(statement));
    std::vector<SQLRow> rows;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        SQLRow row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int column = 0; column < columns; ++column) row.push_back(columnValue(statement, column));
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) fail(rc);
    return rows;
}

void SQLiteDatabase::eachRow(std::string_view sql, const SQLArguments& arguments,
                             const std::function<bool(const SQLRowView&)>& visit) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    sqlite3_stmt* statement = prepare(sql);
    StatementReset reset{statement};
    bind(arguments, statement);
    const SQLRowView row(statement);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (!visit(row)) return;
    }
    if (rc != SQLITE_DONE) fail(rc);
}

std::int64_t SQLRowView::integer(int column) const {
    switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
    case SQLITE_FLOAT: return truncatedInteger(sqlite3_column_double(statement_, column));
    default: return 0;
    }
}

std::string_view SQLRowView::text(int column) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return {};
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) return {};
    return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

SQLValue SQLRowView::value(int column) const {
    if (column < 0 || column >= sqlite3_column_count(statement_)) return SQLValue();
    return columnValue(statement_, column);
}

std::vector<SQLRow> SQLiteDatabase::query(std::string_view sql, const SQLArguments& arguments) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return queryRows(sql, arguments);
}

std::int64_t SQLiteDatabase::scalar(std::string_view sql, const SQLArguments& arguments) {
    const auto rows = query(sql, arguments);
    if (rows.empty() || rows.front().empty()) return 0;
    return rows.front().front().integer().value_or(0);
}

// A transaction's own statements are kept prepared like any other: stores that commit every
// few statements would otherwise parse them again each time.
bool SQLiteDatabase::beginTransaction() {
    if (sqlite3_get_autocommit(handle_) != 0) {
        run("BEGIN IMMEDIATE", SQLArguments{});
        return true;
    }
    run("SAVEPOINT nested", SQLArguments{});
    return false;
}

void SQLiteDatabase::commitTransaction(bool outermost) {
    run(outermost ? "COMMIT" : "RELEASE nested", SQLArguments{});
}

void SQLiteDatabase::rollbackTransaction(bool outermost) noexcept {
    // A failing rollback is not the caller's news: the body's (or the commit's) error is.
    if (outermost) {
        sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
    } else {
        sqlite3_exec(handle_, "ROLLBACK TO nested", nullptr, nullptr, nullptr);
        sqlite3_exec(handle_, "RELEASE nested", nullptr, nullptr, nullptr);
    }
}

bool SQLiteDatabase::fullSync() {
    // The database file carries SQLite's locks: it is flushed only through SQLite's own
    // descriptor. Were it opened and closed here, the locks would go with the close, and
    // another connection could checkpoint and delete the write-ahead log this one still
    // writes to.
    const std::string file = path_.string();
    // A log this connection has not opened is flushed by its name. A missing one has
    // nothing to flush; one that exists but cannot be opened would leave committed pages
    // unflushed, so that is a failure.
    const auto log = flushOpenFile(handle_, SQLITE_FCNTL_JOURNAL_POINTER);
    bool durable = log ? *log : flushFile(file + "-wal", true);
    if (!flushOpenFile(handle_, SQLITE_FCNTL_FILE_POINTER).value_or(false)) durable = false;
    return durable;
}

bool SQLiteDatabase::makeDurable() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return fullSync();
}

bool SQLiteDatabase::truncateLog(std::chrono::milliseconds wait) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    sqlite3_busy_timeout(handle_, static_cast<int>(wait.count()));
    const int rc = sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(handle_, busyTimeoutMs);
    // Busy: another connection read or wrote for longer than the wait, or checkpointed itself.
    if (rc == SQLITE_BUSY) return false;
    if (rc != SQLITE_OK) fail(rc);
    return true;
}

void SQLiteDatabase::releaseCache() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    sqlite3_db_release_memory(handle_);
}

SQLiteDatabase::ChangeStamp SQLiteDatabase::currentChangeStamp() {
    ChangeStamp stamp;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    stamp.own = sqlite3_total_changes64(handle_);
    try {
        const auto rows = queryRows("PRAGMA data_version", {});
        if (!rows.empty() && !rows.front().empty()) stamp.others = rows.front().front().integer().value_or(-1);
    } catch (const SQLiteError&) {
        stamp.others = -1;
    }
    return stamp;
}

SQLiteDatabase::ChangeStamp SQLiteDatabase::changeStamp() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return currentChangeStamp();
}

std::int64_t SQLiteDatabase::lastInsertRowID() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return sqlite3_last_insert_rowid(handle_);
}

} // namespace vornhale
