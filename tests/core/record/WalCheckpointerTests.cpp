#include <gtest/gtest.h>

#include <thread>

#include "core/record/WalCheckpointer.hpp"
#include "support/ManualClock.hpp"
#include "support/TestSupport.hpp"

namespace vornhale {
namespace {

using namespace std::chrono_literals;
using vornhale::testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uintmax_t rowSize = 8192;

// A writer whose own commits never copy the log: what reaches the database file itself was
// copied by the checkpointer.
TEST(WalCheckpointerTest, CopiesTheLogIntoTheDatabaseOnlyWhileItRuns) {
    const TempDir dir("vornhale-checkpointer");
    const auto path = dir.path() / "record.sqlite";
    SQLiteDatabase writer(path, false);
    WalCheckpointer::turnOffAutomatic(writer);
    writer.execute("CREATE TABLE t (b BLOB)");
    int written = 0;
    const auto write = [&](int rows) {
        for (int i = 0; i < rows; ++i) writer.run("INSERT INTO t VALUES (randomblob(?))", static_cast<std::int64_t>(rowSize));
        written += rows;
    };
    write(300);
    const auto before = fs::file_size(path);
    EXPECT_LT(before, 100 * rowSize) << "the writer copied its log itself";

    {
        const WalCheckpointer checkpointer(path, 20ms, Logger("app.kelvo.vornhale", "test"));
        EXPECT_TRUE(testing::eventually([&] { return fs::file_size(path) > written * rowSize; }, 30s))
            << fs::file_size(path);
        // Rows written while it runs follow.
        write(300);
        EXPECT_TRUE(testing::eventually([&] { return fs::file_size(path) > written * rowSize; }, 30s))
            << fs::file_size(path);
    }

    const auto stopped = fs::file_size(path);
    write(100);
    EXPECT_EQ(fs::file_size(path), stopped) << "a checkpoint came after the checkpointer ended";
    EXPECT_EQ(writer.scalar("SELECT count(*) FROM t"), written);
}

// Commits one after another, as a burst of files written through a view makes them (a few
// commits a file, a moment between files), with a reader beside them: the log starts over
// whenever it has grown past its bound, so its file stays bounded however long the writes go on.
TEST(WalCheckpointerTest, KeepsTheLogBoundedUnderWritesThatNeverPause) {
    const TempDir dir("vornhale-checkpointer");
    const auto path = dir.path() / "record.sqlite";
    const fs::path log = path.string() + "-wal";
    SQLiteDatabase writer(path, false);
    WalCheckpointer::turnOffAutomatic(writer);
    writer.execute("CREATE TABLE t (b BLOB)");
    SQLiteDatabase reader(path, true);
    const WalCheckpointer checkpointer(path, 20ms, Logger("app.kelvo.vornhale", "test"));
    const std::uintmax_t bound = WalCheckpointer::mostLogFrames * 4096;
    const std::int64_t rows = 16 * static_cast<std::int64_t>(bound / rowSize);
    std::uintmax_t largest = 0;
    for (std::int64_t i = 0; i < rows; ++i) {
        writer.run("INSERT INTO t VALUES (randomblob(?))", static_cast<std::int64_t>(rowSize));
        if (i % 4 == 0) std::this_thread::sleep_for(100us);
        if (i % 16 == 0) {
            EXPECT_EQ(reader.scalar("SELECT count(*) FROM t"), i + 1);
        }
        std::error_code missing;
        largest = std::max(largest, fs::file_size(log, missing));
    }
    // Unbounded, the log takes about twice the bytes written (32 bounds here). A busy machine
    // lets it pass its bound while a checkpoint waits for the disk: at the writes' pace here, a
    // bound every half second or so, by several bounds when the disk is shared with other tests.
    EXPECT_LT(largest, 12 * bound) << "the log grew with the writes";
    EXPECT_EQ(writer.scalar("SELECT count(*) FROM t"), rows);
}

} // namespace
} // namespace vornhale
