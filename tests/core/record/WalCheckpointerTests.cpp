#include <gtest/gtest.h>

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

} // namespace
} // namespace vornhale
