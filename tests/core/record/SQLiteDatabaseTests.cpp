#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

#include "core/record/SQLiteDatabase.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::run;
using vornhale::testing::shellQuote;
using vornhale::testing::TempDir;
namespace fs = std::filesystem;

namespace {

struct Failure {
    int code = -1;
    std::string what;
};

template <typename F> Failure failureOf(F&& body) {
    try {
        body();
    } catch (const SQLiteError& e) {
        return {e.code(), e.what()};
    }
    return {};
}

std::string sqlite3Cli(const fs::path& file, const std::string& sql) {
    const auto result = run("sqlite3 " + shellQuote(file.string()) + " " + shellQuote(sql));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

class SQLiteDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override { VORNHALE_REQUIRE_PEER(system("command -v sqlite3 >/dev/null") == 0, "sqlite3 tool"); }
    TempDir dir;
    fs::path file = dir / "test.sqlite";
};

} // namespace

TEST_F(SQLiteDatabaseTest, ReadWriteOpenCreatesFileInWalWithDurabilitySettings) {
    SQLiteDatabase db(file, false);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(db.query("PRAGMA journal_mode"), std::vector<SQLRow>{{SQLValue(std::string("wal"))}});
    EXPECT_EQ(db.scalar("PRAGMA synchronous"), 1); // NORMAL
    EXPECT_EQ(db.scalar("PRAGMA checkpoint_fullfsync"), 1);
    EXPECT_EQ(db.scalar("PRAGMA temp_store"), 2); // MEMORY
    EXPECT_GT(db.scalar("PRAGMA wal_autocheckpoint"), 1000);
    // WAL is a property of the file: another process sees it too.
    EXPECT_EQ(sqlite3Cli(file, "PRAGMA journal_mode;"), "wal\n");
}

// A transaction of some MiB of index pages written in random order, as a folder's first reading
// writes them, keeps them in memory until its commit: none goes to the log before it.
TEST_F(SQLiteDatabaseTest, TransactionOfManyIndexPagesWritesNothingToTheLogBeforeItsCommit) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, key TEXT NOT NULL); CREATE INDEX t_key ON t(key)");
    const fs::path log = file.string() + "-wal";
    const std::uintmax_t logBefore = fs::file_size(log);
    std::uintmax_t logBeforeCommit = 0;
    db.transaction([&] {
        for (int i = 0; i < 40'000; ++i)
            db.run("INSERT INTO t (key) VALUES (printf('%064x', abs(random())))");
        logBeforeCommit = fs::file_size(log);
    });
    EXPECT_EQ(logBeforeCommit, logBefore);
    EXPECT_GT(fs::file_size(log), logBefore + (4u << 20)); // the pages were more than SQLite's own 2 MiB cache
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), 40'000);
}

TEST_F(SQLiteDatabaseTest, ReadOnlyOpenOfMissingFileFailsAndCreatesNothing) {
    const auto failure = failureOf([&] { SQLiteDatabase db(file, true); });
    EXPECT_EQ(failure.code, SQLITE_CANTOPEN);
    EXPECT_EQ(failure.what, "SQLite 14: unable to open database file");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(SQLiteDatabaseTest, ReadOnlyOpenChangesNoSettingAndRefusesWrites) {
    sqlite3Cli(file, "CREATE TABLE t(x); INSERT INTO t VALUES (1);"); // rollback journal, not WAL
    const std::string before = vornhale::testing::readText(file);
    {
        SQLiteDatabase db(file, true);
        EXPECT_EQ(db.scalar("SELECT x FROM t"), 1);
        EXPECT_EQ(db.query("PRAGMA journal_mode"), std::vector<SQLRow>{{SQLValue(std::string("delete"))}});
        const auto failure = failureOf([&] { db.run("INSERT INTO t VALUES (2)"); });
        EXPECT_EQ(failure.what, "SQLite 8: attempt to write a readonly database");
    }
    EXPECT_EQ(vornhale::testing::readText(file), before);
}

TEST_F(SQLiteDatabaseTest, FileThatIsNotADatabaseFailsAndStaysByteIdentical) {
    const std::string content = "This is a plain note, not a database.\n";
    vornhale::testing::writeText(file, content);
    for (bool readOnly : {false, true}) {
        const auto failure = failureOf([&] {
            SQLiteDatabase db(file, readOnly);
            db.query("SELECT * FROM sqlite_master");
        });
        EXPECT_EQ(failure.code, SQLITE_NOTADB);
        EXPECT_EQ(failure.what, "SQLite 26: file is not a database");
        EXPECT_EQ(vornhale::testing::readText(file), content);
    }
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
}

TEST_F(SQLiteDatabaseTest, ValuesRoundTripByTheirCase) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE v(x)");
    struct Case {
        const char* name;
        SQLValue bound;
        SQLValue read;
    };
    const Case cases[] = {
        {"int", sqlValue(-7), SQLValue(std::int64_t{-7})},
        {"int64 max", sqlValue(INT64_MAX), SQLValue(std::int64_t{INT64_MAX})},
        {"uint64 2^63 keeps its bits", sqlValue(std::uint64_t{1} << 63), SQLValue(std::int64_t{INT64_MIN})},
        {"uint64 max", sqlValue(UINT64_MAX), SQLValue(std::int64_t{-1})},
        {"true", sqlValue(true), SQLValue(std::int64_t{1})},
        {"false", sqlValue(false), SQLValue(std::int64_t{0})},
        {"text", sqlValue("h\xC3\xA9llo"), SQLValue(std::string("h\xC3\xA9llo"))},
        {"text ends at NUL", sqlValue(std::string("ab\0cd", 5)), SQLValue(std::string("ab"))},
        {"empty text", sqlValue(std::string()), SQLValue(std::string())},
        {"empty blob is no NULL", sqlValue(Bytes{}), SQLValue(Bytes{})},
        {"blob", sqlValue(Bytes{0, 1, 255}), SQLValue(Bytes{0, 1, 255})},
        {"absent optional", sqlValue(std::optional<std::int64_t>{}), SQLValue()},
        {"present optional", sqlValue(std::optional<std::string>{"x"}), SQLValue(std::string("x"))},
        {"nullopt", sqlValue(std::nullopt), SQLValue()},
    };
    for (const auto& c : cases) {
        db.run("DELETE FROM v");
        db.run("INSERT INTO v VALUES (?)", SQLArguments{c.bound});
        EXPECT_EQ(db.query("SELECT x FROM v"), std::vector<SQLRow>{{c.read}}) << c.name;
    }
    // The empty blob really is stored as a blob.
    db.run("DELETE FROM v");
    db.run("INSERT INTO v VALUES (?)", Bytes{});
    EXPECT_EQ(db.query("SELECT typeof(x), length(x) FROM v"),
              (std::vector<SQLRow>{{SQLValue(std::string("blob")), SQLValue(std::int64_t{0})}}));
}

TEST_F(SQLiteDatabaseTest, AccessorsNeverConvertBetweenCases) {
    const SQLValue digits(std::string("42"));
    EXPECT_EQ(digits.text(), "42");
    EXPECT_FALSE(digits.integer());
    EXPECT_FALSE(digits.blob());
    const SQLValue number(std::int64_t{42});
    EXPECT_EQ(number.integer(), 42);
    EXPECT_FALSE(number.text());
    EXPECT_TRUE(SQLValue().isNull());
    EXPECT_FALSE(SQLValue().integer());
}

TEST_F(SQLiteDatabaseTest, FloatsReadAsIntegersTruncatedTowardZero) {
    SQLiteDatabase db(file, false);
    const auto rows = db.query("SELECT 2.9, -2.9, 0.5, 1e300, -1e300");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (SQLRow{SQLValue(std::int64_t{2}), SQLValue(std::int64_t{-2}), SQLValue(std::int64_t{0}),
                               SQLValue(std::int64_t{INT64_MAX}), SQLValue(std::int64_t{INT64_MIN})}));
}

TEST_F(SQLiteDatabaseTest, ScalarGivesZeroUnlessTheFirstValueIsAnInteger) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t(x)");
    EXPECT_EQ(db.scalar("SELECT x FROM t"), 0); // no row
    EXPECT_EQ(db.scalar("SELECT NULL"), 0);
    EXPECT_EQ(db.scalar("SELECT '5'"), 0); // text with digits is still text
    EXPECT_EQ(db.scalar("SELECT x'05'"), 0);
    EXPECT_EQ(db.scalar("SELECT ?, 9", 17), 17);
}

TEST_F(SQLiteDatabaseTest, RunCountsChangedRowsAndAcceptsStatementsThatYieldRows) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t(v) VALUES ('a'), ('b'), ('c');");
    EXPECT_EQ(db.run("UPDATE t SET v = ? WHERE k > ?", "z", 1), 2);
    EXPECT_EQ(db.run("UPDATE t SET v = 'y' WHERE k = 99"), 0);
    EXPECT_NO_THROW(db.run("SELECT k FROM t"));
    EXPECT_EQ(db.run("INSERT INTO t(v) VALUES (?)", "d"), 1);
    EXPECT_EQ(db.lastInsertRowID(), 4);
}

TEST_F(SQLiteDatabaseTest, EachRowHandsOverEveryRowInPlaceAndStopsWhenAsked) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v); INSERT INTO t(v) VALUES ('a'), (2.9), (x'05'), (NULL), "
               "('caf\xc3\xa9'), (-7);");
    std::vector<std::pair<std::int64_t, std::string>> seen;
    db.eachRow("SELECT v, v FROM t WHERE k >= ? ORDER BY k", {SQLValue(std::int64_t{1})}, [&](const SQLRowView& row) {
        seen.emplace_back(row.integer(0), std::string(row.text(1)));
        return true;
    });
    // As query reads them: reals truncated, only text as text, only numbers as numbers.
    EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::string>>{
                        {0, "a"}, {2, ""}, {0, ""}, {0, ""}, {0, "caf\xc3\xa9"}, {-7, ""}}));

    // Whole values, as a query's rows hold them, and null past the last column.
    std::vector<SQLRow> values;
    db.eachRow("SELECT v, k FROM t ORDER BY k", {}, [&](const SQLRowView& row) {
        values.push_back({row.value(0), row.value(1), row.value(2), row.value(-1)});
        return true;
    });
    const auto rows = db.query("SELECT v, k FROM t ORDER BY k");
    ASSERT_EQ(values.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(values[i][0], rows[i][0]) << i;
        EXPECT_EQ(values[i][1], rows[i][1]) << i;
        EXPECT_TRUE(values[i][2].isNull() && values[i][3].isNull()) << i;
    }
    EXPECT_EQ(values[2][0], SQLValue(Bytes{0x05}));
    EXPECT_EQ(values[4][0], SQLValue(std::string("caf\xc3\xa9")));

    int visited = 0;
    db.eachRow("SELECT k FROM t", {}, [&](const SQLRowView&) { return ++visited < 2; });
    EXPECT_EQ(visited, 2);
    // A scan ended early leaves its statement ready for the next one, and a query may run inside a scan.
    visited = 0;
    db.eachRow("SELECT k FROM t", {}, [&](const SQLRowView& row) {
        EXPECT_EQ(db.scalar("SELECT count(*) FROM t WHERE k <= ?", row.integer(0)), row.integer(0));
        return ++visited > 0;
    });
    EXPECT_EQ(visited, 6);

    const auto failure = failureOf([&] { db.eachRow("SELECT nothing FROM t", {}, [](const SQLRowView&) { return true; }); });
    EXPECT_EQ(failure.code, SQLITE_ERROR);
}

TEST_F(SQLiteDatabaseTest, TextWithoutAStatementFailsWithCodeZero) {
    SQLiteDatabase db(file, false);
    for (const char* sql : {"", "   ", "-- only a comment"}) {
        const auto failure = failureOf([&] { db.query(sql); });
        EXPECT_EQ(failure.code, 0) << sql;
        EXPECT_EQ(failure.what, "SQLite 0: not an error") << sql;
    }
}

TEST_F(SQLiteDatabaseTest, StatementsArePreparedOnceAndStartCleanAfterFailures) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    const std::string insert = "INSERT INTO t(k, v) VALUES (?, ?)";
    sqlite3_stmt* first = db.perform([&] { return db.prepare(insert); });
    db.run(insert, 1, "a");
    EXPECT_EQ(db.perform([&] { return db.prepare(insert); }), first);

    // A step failure (constraint), a bind failure (too many arguments) and a NULL into NOT NULL.
    EXPECT_EQ(failureOf([&] { db.run(insert, 1, "again"); }).what, "SQLite 19: UNIQUE constraint failed: t.k");
    EXPECT_EQ(failureOf([&] { db.run(insert, 2, "b", 3); }).what, "SQLite 25: column index out of range");
    EXPECT_EQ(failureOf([&] { db.run(insert, 2, std::nullopt); }).code, SQLITE_CONSTRAINT);
    // No binding is left behind: the next run binds afresh and succeeds.
    EXPECT_EQ(db.run(insert, 2, "b"), 1);
    EXPECT_EQ(db.query("SELECT v FROM t ORDER BY k"),
              (std::vector<SQLRow>{{SQLValue(std::string("a"))}, {SQLValue(std::string("b"))}}));
    EXPECT_EQ(sqlite3_stmt_busy(first), 0);
}

TEST_F(SQLiteDatabaseTest, QueryFailingWhileSteppingRaisesAndDropsRows) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t(x); INSERT INTO t VALUES (1), (-9223372036854775808);");
    const auto failure = failureOf([&] { db.query("SELECT abs(x) FROM t ORDER BY rowid"); });
    EXPECT_EQ(failure.what, "SQLite 1: integer overflow");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), 2);
}

TEST_F(SQLiteDatabaseTest, TransactionCommitsOrRollsBackAsAWhole) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t(x)");
    EXPECT_EQ(db.transaction([&] {
        db.run("INSERT INTO t VALUES (1)");
        db.run("INSERT INTO t VALUES (2)");
        return 7;
    }),
              7);
    EXPECT_THROW(db.transaction([&] {
        db.run("INSERT INTO t VALUES (3)");
        db.run("INSERT INTO nowhere VALUES (4)");
    }),
                 SQLiteError);
    EXPECT_EQ(db.query("SELECT group_concat(x) FROM t"), std::vector<SQLRow>{{SQLValue(std::string("1,2"))}});
    EXPECT_NE(sqlite3_get_autocommit(db.handle()), 0);
}

TEST_F(SQLiteDatabaseTest, BodyErrorsOfAnyTypePassThroughAfterRollback) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t(x)");
    EXPECT_THROW(db.transaction([&] {
        db.run("INSERT INTO t VALUES (1)");
        throw std::runtime_error("caller's own failure");
    }),
                 std::runtime_error);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), 0);
    EXPECT_THROW(db.perform([&]() -> int { throw std::logic_error("x"); }), std::logic_error);
    EXPECT_EQ(db.perform([] { return 3; }), 3);
}

TEST_F(SQLiteDatabaseTest, NestedTransactionJoinsTheOuterOne) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t(x)");
    SQLiteDatabase other(file, true);
    db.transaction([&] {
        db.run("INSERT INTO t VALUES (1)");
        db.transaction([&] { db.run("INSERT INTO t VALUES (2)"); });
        // The inner one committed nothing of its own: another connection sees no row yet.
        EXPECT_EQ(sqlite3_get_autocommit(db.handle()), 0);
        EXPECT_EQ(other.scalar("SELECT count(*) FROM t"), 0);
    });
    EXPECT_EQ(other.scalar("SELECT count(*) FROM t"), 2);

    // An inner failure that propagates takes the whole outer work back.
    EXPECT_THROW(db.transaction([&] {
        db.run("INSERT INTO t VALUES (3)");
        db.transaction([&] {
            db.run("INSERT INTO t VALUES (4)");
            db.run("INSERT INTO nowhere VALUES (5)");
        });
    }),
                 SQLiteError);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), 2);
}

TEST_F(SQLiteDatabaseTest, CaughtInnerFailureCannotCommitHalfOfTheInnerWork) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t(x)");
    db.transaction([&] {
        db.run("INSERT INTO t VALUES ('outer before')");
        try {
            db.transaction([&] {
                db.run("INSERT INTO t VALUES ('inner half')");
                db.run("INSERT INTO nowhere VALUES (1)");
            });
        } catch (const SQLiteError&) {
        }
        db.run("INSERT INTO t VALUES ('outer after')");
    });
    EXPECT_EQ(db.query("SELECT group_concat(x, '|') FROM t"),
              std::vector<SQLRow>{{SQLValue(std::string("outer before|outer after"))}});
}

TEST_F(SQLiteDatabaseTest, TransactionJoinsOneTheCallerBegan) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t(x)");
    db.execute("BEGIN");
    db.transaction([&] { db.run("INSERT INTO t VALUES (1)"); });
    EXPECT_EQ(sqlite3_get_autocommit(db.handle()), 0);
    db.execute("ROLLBACK");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), 0);
}

TEST_F(SQLiteDatabaseTest, ThreadsSharingOneConnectionNeverInterleaveTransactions) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t(worker INTEGER, n INTEGER)");
    constexpr int workers = 6, rounds = 40;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> threads;
        for (int w = 0; w < workers; ++w)
            threads.emplace_back([&, w] {
                for (int i = 0; i < rounds; ++i) {
                    try {
                        db.transaction([&] {
                            const auto n = db.scalar("SELECT count(*) FROM t WHERE worker = ?", w);
                            db.run("INSERT INTO t VALUES (?, ?)", w, n);
                        });
                    } catch (const SQLiteError&) {
                        ++failures;
                    }
                }
            });
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), workers * rounds);
    // Each worker's numbers run 0, 1, 2 ... without gaps or repeats.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM (SELECT worker, count(DISTINCT n) c, max(n) m FROM t GROUP BY worker) "
                        "WHERE c = ? AND m = ?",
                        rounds, rounds - 1),
              workers);
}

TEST_F(SQLiteDatabaseTest, FullSyncFlushesTheFilesThatExist) {
    {
        SQLiteDatabase db(file, false);
        db.execute("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
        EXPECT_TRUE(fs::exists(file.string() + "-wal"));
        EXPECT_TRUE(db.makeDurable());
        EXPECT_TRUE(db.perform([&] { return db.fullSync(); }));
    }
    EXPECT_FALSE(fs::exists(file.string() + "-wal")); // the last connection checkpointed it away
    SQLiteDatabase reader(file, true);
    EXPECT_TRUE(reader.makeDurable());
}

// Flushing must not give up the locks SQLite holds on the database file: without them, a
// second connection that closes believes it is the last one, checkpoints and deletes the
// log, and the first connection's later commits go to a log nobody will read.
TEST_F(SQLiteDatabaseTest, FlushingKeepsTheConnectionsLocks) {
    SQLiteDatabase engine(file, false);
    engine.execute("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    ASSERT_TRUE(engine.makeDurable());
    sqlite3Cli(file, "INSERT INTO t VALUES (2);"); // a reader-writer comes and goes
    EXPECT_TRUE(fs::exists(file.string() + "-wal"));
    engine.execute("INSERT INTO t VALUES (3)");
    ASSERT_TRUE(engine.makeDurable());
    { SQLiteDatabase other(file, false); }
    engine.execute("INSERT INTO t VALUES (4)");
    EXPECT_EQ(sqlite3Cli(file, "SELECT group_concat(x) FROM t;"), "1,2,3,4\n");
}

// A burst of commits grows the log; once a checkpoint has copied it, the next commit starts it
// over and cuts its file back, and a truncating checkpoint cuts it to nothing, unless a reader
// still reads from it. No row is lost on the way.
TEST_F(SQLiteDatabaseTest, AfterABurstACheckpointCutsTheLogBack) {
    using namespace std::chrono_literals;
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t (b BLOB)");
    const fs::path log = file.string() + "-wal";
    const std::uintmax_t burstSize = 24u << 20, cutSize = 4u << 20;
    std::int64_t rows = 0;
    // Commits one after another, each of a row of 8 KiB, as many as the log needs to grow past
    // `burstSize`; the automatic checkpoint does not come so soon.
    const auto burst = [&] {
        while (fs::file_size(log) <= burstSize) {
            db.run("INSERT INTO t VALUES (randomblob(8192))");
            ++rows;
        }
    };

    burst();
    // As the automatic checkpoint or a checkpointer of its own copies the log: the next commit
    // writes at the log's start again, and cuts off what lay past its limit.
    db.execute("PRAGMA wal_checkpoint(PASSIVE)");
    EXPECT_GT(fs::file_size(log), burstSize) << "a checkpoint that copies the log leaves its file as it was";
    db.run("INSERT INTO t VALUES (randomblob(8192))");
    ++rows;
    EXPECT_LE(fs::file_size(log), cutSize);

    burst();
    {
        // A reader in the middle of reading from the log holds it: the cut waits for it no
        // longer than it was told, and leaves the log whole.
        SQLiteDatabase reader(file, true);
        reader.execute("BEGIN");
        EXPECT_EQ(reader.scalar("SELECT count(*) FROM t"), rows);
        EXPECT_FALSE(db.truncateLog(50ms));
        EXPECT_GT(fs::file_size(log), burstSize);
        reader.execute("COMMIT");
        EXPECT_TRUE(db.truncateLog(50ms));
        EXPECT_EQ(fs::file_size(log), 0u);
        EXPECT_EQ(reader.scalar("SELECT count(*) FROM t"), rows);
    }
    // The commits go on as before, with the same durability.
    db.run("INSERT INTO t VALUES (randomblob(8192))");
    ++rows;
    EXPECT_EQ(db.scalar("PRAGMA synchronous"), 1); // NORMAL
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), rows);
    EXPECT_EQ(sqlite3Cli(file, "SELECT count(*) FROM t;"), std::to_string(rows) + "\n");
}

TEST_F(SQLiteDatabaseTest, FullSyncFailsWhenTheLogExistsButCannotBeOpened) {
    sqlite3Cli(file, "CREATE TABLE t(x);");
    SQLiteDatabase reader(file, true);
    const fs::path wal = file.string() + "-wal";
    fs::create_symlink(wal.filename(), wal); // a link to itself: there, yet never openable
    EXPECT_FALSE(reader.makeDurable());
    fs::remove(wal);
    fs::create_symlink("nowhere", wal); // a dangling link names no file: nothing to flush
    EXPECT_TRUE(reader.makeDurable());
}

TEST_F(SQLiteDatabaseTest, ChangeStampsTellOwnRowsFromOtherConnectionsCommits) {
    SQLiteDatabase db(file, false);
    db.execute("CREATE TABLE t(x)");
    const auto start = db.changeStamp();
    db.run("INSERT INTO t VALUES (1)");
    db.execute("INSERT INTO t VALUES (2), (3)");
    auto stamp = db.changeStamp();
    EXPECT_EQ(stamp.own, start.own + 3);
    EXPECT_EQ(stamp.others, start.others);
    EXPECT_NE(stamp.others, -1);

    {
        SQLiteDatabase second(file, false);
        second.run("INSERT INTO t VALUES (4)");
    }
    const auto afterOther = db.changeStamp();
    EXPECT_EQ(afterOther.own, stamp.own);
    EXPECT_NE(afterOther.others, stamp.others);

    // A commit from another process moves it as well.
    sqlite3Cli(file, "INSERT INTO t VALUES (5);");
    const auto afterProcess = db.changeStamp();
    EXPECT_NE(afterProcess.others, afterOther.others);
    EXPECT_EQ(afterProcess.own, stamp.own);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), 5);
}

TEST_F(SQLiteDatabaseTest, ErrorTextIsCodeAndSQLiteMessage) {
    const SQLiteError error(5, "database is locked");
    EXPECT_STREQ(error.what(), "SQLite 5: database is locked");
    EXPECT_EQ(error.code(), 5);
    EXPECT_EQ(error.sqliteMessage(), "database is locked");
}

namespace {
struct Marker {
    int raw;
    SQLValue sqlValue() const { return SQLValue(std::int64_t{raw * 10}); }
};
} // namespace

TEST_F(SQLiteDatabaseTest, TypesWithTheirOwnValueBind) {
    static_assert(SQLBindable<Marker> && SQLBindable<std::optional<Marker>> && SQLBindable<std::uint64_t>);
    static_assert(!SQLBindable<double> && !SQLBindable<char> && !SQLBindable<std::vector<int>>);
    SQLiteDatabase db(file, false);
    EXPECT_EQ(db.scalar("SELECT ?", Marker{4}), 40);
    EXPECT_EQ(db.query("SELECT ?", std::optional<Marker>{}), std::vector<SQLRow>{{SQLValue()}});
}
