#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vornhale {

// Every failure of the database layer. The message reads "SQLite <code>: <text>".
class SQLiteError : public Error {
public:
    SQLiteError(int code, std::string message);
    int code() const noexcept { return code_; }
    // SQLite's own error text at the time of the failure (or "cannot open").
    const std::string& sqliteMessage() const noexcept { return sqliteMessage_; }

private:
    int code_;
    std::string sqliteMessage_;
};

// One value of a row, or one argument to bind. Accessors never convert between cases.
class SQLValue {
public:
    enum class Kind { integer, text, blob, null };
    using Storage = std::variant<std::int64_t, std::string, Bytes, std::monostate>;

    SQLValue() = default; // null
    explicit SQLValue(std::int64_t value) : value_(value) {}
    explicit SQLValue(std::string value) : value_(std::move(value)) {}
    explicit SQLValue(Bytes value) : value_(std::move(value)) {}

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }
    std::optional<std::int64_t> integer() const;
    std::optional<std::string> text() const;
    std::optional<Bytes> blob() const;
    // The payload without a copy.
    const Storage& storage() const noexcept { return value_; }

    bool operator==(const SQLValue&) const = default;

private:
    Storage value_{std::monostate{}};
};

using SQLRow = std::vector<SQLValue>;

// The current row of a scan (SQLiteDatabase::eachRow), read in place; valid only while the
// scan hands it over. Values read as SQLValue would read them.
class SQLRowView {
public:
    explicit SQLRowView(sqlite3_stmt* statement) : statement_(statement) {}
    // An integer, a real number truncated; 0 for any other value.
    std::int64_t integer(int column) const;
    // Text; empty for any other value.
    std::string_view text(int column) const;
    // The value as a row of `query` would hold it; null past the last column.
    SQLValue value(int column) const;

private:
    sqlite3_stmt* statement_;
};
// Arguments take parameter positions 1, 2, 3 ... in list order; a null value binds NULL.
using SQLArguments = std::vector<SQLValue>;

namespace detail {

template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T> constexpr bool isCharacter() {
    return std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char> ||
           std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t> ||
           std::is_same_v<T, wchar_t>;
}

template <typename T> constexpr bool isBindable() {
    if constexpr (requires(const T& v) {
                      { v.sqlValue() } -> std::convertible_to<SQLValue>;
                  })
        return true;
    else if constexpr (IsOptional<T>::value)
        return isBindable<std::remove_cv_t<typename T::value_type>>();
    else
        return std::is_same_v<T, SQLValue> || std::is_same_v<T, bool> || std::is_same_v<T, Bytes> ||
               std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t> ||
               (std::is_integral_v<T> && !isCharacter<T>() && sizeof(T) <= 8) ||
               std::is_convertible_v<const T&, std::string_view>;
}

} // namespace detail

// A value the database can bind: integers, booleans, text, bytes, SQLValue, an optional
// of any of these (absent binds NULL), or a type with a member `SQLValue sqlValue() const`.
template <typename T>
concept SQLBindable = detail::isBindable<std::remove_cvref_t<T>>();

template <SQLBindable T> SQLValue sqlValue(const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (requires { value.sqlValue(); })
        return value.sqlValue();
    else if constexpr (detail::IsOptional<U>::value)
        return value ? sqlValue(*value) : SQLValue();
    else if constexpr (std::is_same_v<U, SQLValue>)
        return value;
    else if constexpr (std::is_same_v<U, std::nullopt_t> || std::is_same_v<U, std::nullptr_t>)
        return SQLValue();
    else if constexpr (std::is_same_v<U, bool>)
        return SQLValue(std::int64_t{value ? 1 : 0});
    else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>)
        return SQLValue(static_cast<std::int64_t>(value));
    else if constexpr (std::is_integral_v<U>)
        // Unsigned values keep their 64 bits; those above INT64_MAX read back negative.
        return SQLValue(static_cast<std::int64_t>(static_cast<std::uint64_t>(value)));
    else if constexpr (std::is_same_v<U, Bytes>)
        return SQLValue(value);
    else
        return SQLValue(std::string(std::string_view(value)));
}

template <SQLBindable... A> SQLArguments sqlArguments(const A&... arguments) {
    return SQLArguments{sqlValue(arguments)...};
}

// One connection to one database file. Every use of the connection and of its cached
// statements happens under one recursive lock, so transaction and perform bodies may call
// the other operations again on the same thread.
class SQLiteDatabase {
public:
    // Tells whether the database changed: `own` counts rows changed through this
    // connection, `others` moves when another connection commits (-1 when unreadable).
    struct ChangeStamp {
        std::int64_t own = 0;
        std::int64_t others = -1;
        bool operator==(const ChangeStamp&) const = default;
    };

    // Read-write opens create a missing file and switch it to WAL; read-only opens change nothing.
    SQLiteDatabase(std::filesystem::path path, bool readOnly);
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    // Runs one or several statements without the statement cache.
    void execute(const std::string& sql);

    // Steps one statement once; gives the rows changed by the latest INSERT, UPDATE or DELETE.
    int run(std::string_view sql, const SQLArguments& arguments);
    template <SQLBindable... A> int run(std::string_view sql, const A&... arguments) {
        return run(sql, sqlArguments(arguments...));
    }

    std::vector<SQLRow> query(std::string_view sql, const SQLArguments& arguments);
    template <SQLBindable... A> std::vector<SQLRow> query(std::string_view sql, const A&... arguments) {
        return query(sql, sqlArguments(arguments...));
    }

    // Hands each row of a query to `visit` as it is stepped to, without copying the rows, for
    // scans too large to hold; `visit` returns false to end the scan early.
    void eachRow(std::string_view sql, const SQLArguments& arguments, const std::function<bool(const SQLRowView&)>& visit);

    // The first value of the first row when it is an integer; 0 otherwise.
    std::int64_t scalar(std::string_view sql, const SQLArguments& arguments);
    template <SQLBindable... A> std::int64_t scalar(std::string_view sql, const A&... arguments) {
        return scalar(sql, sqlArguments(arguments...));
    }

    // Runs the body in one transaction under the lock. Called while a transaction is open,
    // the body joins it inside a savepoint: when the body fails, its own changes are rolled
    // back before the error passes on, so a caller that catches the error cannot commit
    // half of the body's work.
    template <typename F> std::invoke_result_t<F&> transaction(F&& body) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        const bool outermost = beginTransaction();
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                body();
                commitTransaction(outermost);
            } else {
                std::invoke_result_t<F&> result = body();
                commitTransaction(outermost);
                return result;
            }
        } catch (...) {
            rollbackTransaction(outermost);
            throw;
        }
    }

    // Runs the body under the lock, with no other thread's statement in between.
    template <typename F> std::invoke_result_t<F&> perform(F&& body) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return body();
    }

    // Forces the write-ahead log and the database file to stable storage.
    bool makeDurable();

    // Copies the whole write-ahead log into the database and cuts the log's file to nothing,
    // waiting at most `wait` for other connections' readers and writers to let go of it; false
    // when they held on longer, and the log stays as it was. Durable as any checkpoint: the
    // database file is flushed before the log is cut.
    bool truncateLog(std::chrono::milliseconds wait);

    // Lets go of the cached pages no statement or open transaction holds: a connection keeps
    // every page it read up to its cache size, which an idle owner has no use for.
    void releaseCache();
    ChangeStamp changeStamp();
    std::int64_t lastInsertRowID();

    // The steps of the operations above, for callers already inside perform or transaction.
    // The cached statement for a text; it stays owned by the database.
    sqlite3_stmt* prepare(std::string_view sql);
    void bind(const SQLArguments& arguments, sqlite3_stmt* statement);
    std::vector<SQLRow> queryRows(std::string_view sql, const SQLArguments& arguments);
    bool fullSync();
    ChangeStamp currentChangeStamp();

    // The raw connection, for callers inside perform or transaction.
    sqlite3* handle() const noexcept { return handle_; }

private:
    [[noreturn]] void fail(int code);
    void closeConnection() noexcept;
    bool beginTransaction();
    void commitTransaction(bool outermost);
    void rollbackTransaction(bool outermost) noexcept;

    sqlite3* handle_ = nullptr;
    std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
    std::recursive_mutex lock_;
    std::filesystem::path path_;
};

} // namespace vornhale
