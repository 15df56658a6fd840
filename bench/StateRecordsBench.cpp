// Figures of the file records on a real WAL database: files recorded per second (insert,
// schedule, attach) for 100,000 files, path lookups per second, and the same inserts made
// by the sqlite3 tool as a plain-SQL reference.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "bench/BenchFolder.hpp"
#include "core/record/RoomStore.hpp"

using namespace vornhale;
using Clock = std::chrono::steady_clock;

namespace {

// The stages build on each other and must keep their order: the inserts create ids 1 to 100,000,
// scheduling and attaching then address the same ids, and the lookups search for the inserted
// paths. perSecond drives the three writing stages, one transaction for each batch. The sqlite3
// tool works last, on a database of its own. Paths and hashes follow from the index alone, so a
// stage can work them out again instead of keeping them.
constexpr int fileCount = 100'000;
constexpr int batch = 1000; // rows per transaction, as a reconcile records them
constexpr std::int64_t now = 1'700'000'000;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Spreads the files over 97 folders: 200 gives Projects/6/part-2/file-200.dat. The index at the
// end keeps every path different.
std::string pathOf(int i) {
    return "Projects/" + std::to_string(i % 97) + "/part-" + std::to_string(i / 97) + "/file-" + std::to_string(i) +
           ".dat";
}

std::string hashOf(int i) {
    // 64 hex digits and the closing zero. 255 becomes 62 zeros and ff, so different indexes give
    // different hashes.
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", i);
    return hex;
}

// Calls each with every index from 0 to fileCount - 1. The time covers the commits as well as the
// calls.
template <typename F> double perSecond(RoomStore& store, F&& each) {
    const auto start = Clock::now();
    for (int first = 0; first < fileCount; first += batch)
        store.db()->transaction([&] {
            for (int i = first; i < first + batch && i < fileCount; ++i) each(i);
        });
    return fileCount / secondsSince(start);
}

// The sqlite3 tool inserting the same rows into the same schema, in batches of the same size.
double toolInsertsPerSecond(const std::filesystem::path& dir) {
    const auto database = dir / "tool.sqlite";
    {
        // Closed again at the end of this block, before the tool opens the same file.
        RoomStore schema(database, false); // the same tables and indexes
    }
    const auto script = dir / "inserts.sql";
    {
        std::ofstream out(script);
        // SQLite keeps synchronous per connection, so the script has to set it for the tool's own.
        out << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n";
        for (int first = 0; first < fileCount; first += batch) {
            out << "BEGIN IMMEDIATE;\n";
            // Without the upper bound that perSecond has, this relies on fileCount being a
            // multiple of batch; otherwise the last batch would insert more rows than the rate
            // counts.
            for (int i = first; i < first + batch; ++i)
                out << "INSERT INTO files (id, path, size, mtime, state, used, changed, class, due, behind) VALUES ("
                    << i + 1 << ",'" << pathOf(i) << "',4096,0,0," << now << "," << now << ",0," << now + 60 << ","
                    << now << ");\n";
            out << "COMMIT;\n";
        }
    }
    const std::string command = "sqlite3 '" + database.string() + "' < '" + script.string() + "' > /dev/null";
    // Started after the script is written: the time holds the tool's start and its parsing of the
    // SQL, not the making of the text.
    const auto start = Clock::now();
    // A missing tool also ends in a non-zero status; the -1 tells main to print no ratio.
    if (std::system(command.c_str()) != 0) return -1;
    return fileCount / secondsSince(start);
}

} // namespace

int main() {
    return vornhale::bench::inBenchFolder({"vornhale-bench", "bench failed"}, [](const std::filesystem::path& dir) {
        RoomStore store(dir / "state.sqlite", false);
        const auto mode = store.db()->query("PRAGMA journal_mode");
        std::printf("database: %s, journal mode %s\n", store.url().c_str(),
                    mode.empty() ? "?" : mode.front().front().text().value_or("?").c_str());

        const double inserts = perSecond(store, [&](int i) {
            FileRecord r;
            r.id = static_cast<std::uint64_t>(i + 1);
            r.path = pathOf(i);
            r.size = 4096;
            r.used = now;
            r.changed = now;
            r.due = now + 60;
            store.save(r);
        });
        const double schedules = perSecond(store, [&](int i) { store.setDue(static_cast<std::uint64_t>(i + 1), now); });
        const double attaches = perSecond(store, [&](int i) {
            BlobRecord b;
            b.hash = hashOf(i);
            b.size = 4096;
            b.provider = "s3";
            // The first six digits are zeros for all these hashes, as 99,999 is only 1869f in hex;
            // the path is what tells the keys apart.
            b.key = pathOf(i) + "~" + b.hash.substr(0, 6);
            store.save(b, now);
            store.attach(static_cast<std::uint64_t>(i + 1), b.hash, 4096, 0, now);
        });

        // The fixed seed picks the same files in every run.
        std::mt19937 random(7);
        std::uniform_int_distribution<int> pick(0, fileCount - 1);
        int found = 0;
        auto start = Clock::now();
        // Every pick was inserted above, so found equals fileCount when no lookup misses. Building
        // the path counts towards the time.
        for (int n = 0; n < fileCount; ++n) found += store.file(pathOf(pick(random))) ? 1 : 0;
        const double lookups = fileCount / secondsSince(start);

        const double tool = toolInsertsPerSecond(dir);

        std::printf("files recorded (insert, batches of %d): %.0f per second\n", batch, inserts);
        std::printf("files scheduled (due time):            %.0f per second\n", schedules);
        std::printf("files attached (blob row + attach):    %.0f per second\n", attaches);
        std::printf("path lookups (%d of %d found):   %.0f per second\n", found, fileCount, lookups);
        if (tool > 0) {
            std::printf("sqlite3 tool, same inserts as SQL text: %.0f per second\n", tool);
            std::printf("ratio insert / sqlite3 tool:           %.2f\n", inserts / tool);
        } else {
            std::printf("sqlite3 tool: not available\n");
        }
        return 0;
    });
}
