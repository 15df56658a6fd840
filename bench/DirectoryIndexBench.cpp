// The directory index reader listing the top of a folder of 100,000 recorded files in 1,000
// directories, a whole call at a time (queued to the reader's thread, the database opened
// read-only, grouped, ordered, closed), against `sqlite3 -readonly` running the same grouping
// statement on the same database as a process. Goal: at least 0.8 of sqlite3's speed.
//
//   bench_DirectoryIndexBench     (works in $TMPDIR or /tmp)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Vornhale/Model/DirectoryIndexReader.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchFolder.hpp"
#include "bench/BenchRecords.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/record/RoomStore.hpp"

using namespace vornhale;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int fileCount = 100'000;
constexpr int directoryCount = 1'000;
constexpr int rounds = 15;

// The store's grouping of a folder's top, as it sends it to SQLite.
constexpr const char* groupingAtTheTop =
    "WITH names(relative, size, place) AS (\n"
    "    SELECT substr(path, 1), size, CASE state WHEN 1 THEN 4 WHEN 2 THEN 8 ELSE CASE WHEN due = "
    "9223372036854775807 THEN 1 ELSE 2 END END FROM files \n"
    "    UNION ALL\n"
    "    SELECT substr(l.path, 1), f.size, CASE state WHEN 1 THEN 4 WHEN 2 THEN 8 ELSE CASE WHEN due = "
    "9223372036854775807 THEN 1 ELSE 2 END END\n"
    "    FROM links l JOIN files f ON f.id = l.id WHERE l.path != f.path \n"
    "), children(name, is_directory, size, place) AS (\n"
    "    SELECT CASE WHEN instr(relative, '/') = 0 THEN relative ELSE substr(relative, 1, instr(relative, '/') - 1) END,\n"
    "           instr(relative, '/') > 0, size, place FROM names\n"
    ")\n"
    "SELECT name, is_directory, SUM(size), SUM(DISTINCT place) FROM children GROUP BY name, is_directory";

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main() {
    return bench::inBenchFolder({"vornhale-bench-index", "directory index bench"}, [](const fs::path& dir) {
        VornhalePaths::setContainerOverride(dir);
        const fs::path database = dir / "Rooms" / "BENCH" / "state.sqlite";
        bench::writeRecords(database, fileCount, [](int i, FileRecord& record) {
            record.path = "Directory " + std::to_string(i % directoryCount) + "/sub/file " + std::to_string(i) + ".dat";
            record.size = 1000 + i;
            record.state = static_cast<FileState>(i % 3);
        });

        auto& reader = DirectoryIndexReader::shared();
        std::size_t listed = 0;
        std::vector<double> ours;
        std::vector<double> theirs;
        // Taken in turns, so both meet the same state of the machine and of the page cache.
        for (int round = 0; round < rounds; ++round) {
            const auto start = Clock::now();
            listed = reader.directoryEntries("BENCH", "").size();
            ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            theirs.push_back(bench::timedCommand({"sqlite3", "-readonly", database.string(), groupingAtTheTop}));
        }
        VornhalePaths::setContainerOverride(std::nullopt);
        if (listed != static_cast<std::size_t>(directoryCount) ||
            std::any_of(theirs.begin(), theirs.end(), [](double t) { return t < 0; })) {
            std::printf("directoryEntries at the top could not be measured (%zu entries listed, sqlite3 %s)\n", listed,
                        theirs.front() < 0 ? "failed" : "ran");
            return 1;
        }
        const double ourTime = median(ours);
        const double theirTime = median(theirs);
        std::printf("%-52s %8.4f s   %-30s %8.4f s   speed ratio %.2f (goal 0.8)\n",
                    "directoryEntries at the top (100,000 files, 1,000 dirs)", ourTime,
                    "sqlite3 -readonly, same grouping", theirTime, theirTime / ourTime);
        return 0;
    });
}
