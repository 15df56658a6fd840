// The File Provider extension's item store and replica against the machine's own tools, in
// one run on one disk:
//  - creating 1,000 file items with 1 MiB of content each (each its own transaction, the
//    content taken into the stash, the folder's engine told) against `cp -r` of the same
//    files to a folder on the same disk (goal: a ratio cp/ours of at least 0.6);
//  - eachItem over 100,000 items in 1,000 folders, printing each row with its path, against
//    the sqlite3 tool printing the same rows with paths from a recursive query (goal: a
//    ratio sqlite3/ours of at least 0.5).
// Prints figures and ratios.
//
//   bench_ReplicaBench [files] [items]     (defaults 1000 and 100000; in $TMPDIR or /tmp)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchClock.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchFolder.hpp"
#include "core/engine/RoomEngine.hpp"
#include "fileprovider/Replica.hpp"
#include "platform/Files.hpp"
#include "storage/MemorySecretStore.hpp"

using namespace vornhale;
namespace fs = std::filesystem;
using vornhale::bench::Clock;
using vornhale::bench::seconds;

namespace {

// Must stay a multiple of 8, because writeNoise fills a buffer of fileSize / 8 eight-byte words
// and then writes fileSize bytes from it: 1,048,576 bytes are 131,072 words.
constexpr std::size_t fileSize = 1 << 20;
// Counts top folders and subfolders together, and is also the lowest item count main accepts.
// visiting divides it by ten, so it must stay a multiple of 10 for the tree to hold exactly this
// many folders.
constexpr int folderCount = 1000;

// Fills one file with the output of a xorshift generator. The same seed gives the same bytes in
// every run, and different seeds start from different states, so no two source files are alike.
void writeNoise(const fs::path& path, std::uint64_t seed) {
    std::vector<std::uint64_t> words(fileSize / 8);
    std::uint64_t state = 0x9e3779b97f4a7c15ull ^ (seed * 0xbf58476d1ce4e5b9ull);
    // Each word is the state after three xor-shift steps. A state of zero would stay zero and fill
    // the file with zeros, which is why the seed is mixed with a constant first.
    for (auto& word : words) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        word = state;
    }
    auto fd = files::openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    files::writeAll(fd.get(), words.data(), fileSize);
}

// Dirty pages of one step must not be written back on the next one's time.
void settleDisk() { ::sync(); }

// Times cp first and Replica::create second, both reading the same source files. A failed cp only
// drops the comparison: the result is still 0, so main goes on to the listing.
int creating(const fs::path& dir, int count) {
    const fs::path source = dir / "source";
    fs::create_directories(source);
    for (int i = 0; i < count; ++i) writeNoise(source / ("file-" + std::to_string(i) + ".bin"), i + 1);
    settleDisk();

    // The target must not exist yet: cp -r would otherwise put the tree inside it, as
    // copied/source.
    const double cpTime = bench::timedCommand({"cp", "-r", source.string(), (dir / "copied").string()});
    // The copy goes before the replica's turn, and the sync after it keeps the cost of this
    // deletion out of the second measurement.
    fs::remove_all(dir / "copied");
    settleDisk();

    // Replica and engine share one store, and so one state database. They also need each other:
    // the replica is built first because the engine takes it at creation, and the engine is then
    // handed back through setEngine before the first item is created.
    const RoomLayout layout(dir / "Rooms" / "R1");
    auto store = std::make_shared<RoomStore>(layout.database(), false);
    auto replica = std::make_shared<Replica>(layout, store);
    RoomConfig room{"R1", "Docs", MountKind::fileProvider, "", {}};
    auto engine = RoomEngine::create(layout, room, {}, false, replica, std::make_shared<MemorySecretStore>(),
                                     RoomEngine::Options(), store);
    replica->setEngine(engine);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string name = "file-" + std::to_string(i) + ".bin";
        ItemRecord item(0, ItemRecord::root, name, ItemRecord::Kind::file, "public.data", 0);
        // The size is set by hand to match what writeNoise wrote.
        item.size = static_cast<std::int64_t>(fileSize);
        replica->create(item, source / name, false);
    }
    // Read before the engine is stopped, so shutting it down is not counted.
    const double ours = seconds(start);
    engine->stop();

    // The conversion to double comes first, so the byte total cannot overflow an int: 5,000 files
    // are already more than 5 * 10^9 bytes. With files of 1 MiB the result equals count.
    const double mib = static_cast<double>(count) * fileSize / (1 << 20);
    std::printf("creating %d file items of 1 MiB (%.0f MiB):\n", count, mib);
    std::printf("  Replica::create          %7.3f s  %8.1f MiB/s\n", ours, mib / ours);
    if (cpTime > 0) {
        std::printf("  cp -r                    %7.3f s  %8.1f MiB/s\n", cpTime, mib / cpTime);
        std::printf("  ratio cp/create: %.2f (goal: at least 0.6)\n", cpTime / ours);
    } else {
        std::printf("  cp -r                    not run (cp failed)\n");
    }
    return 0;
}

// Builds a tree of count items, folders included, lists it through ItemStore::eachItem, then has
// the sqlite3 tool list the same database. It uses a room folder of its own, so the items made by
// creating are not in the listing.
int visiting(const fs::path& dir, int count) {
    const RoomLayout layout(dir / "Rooms" / "R2");
    std::int64_t printed = 0;
    double ours = 0;
    {
        // The inner block ends the life of the store and the item store before the sqlite3 tool
        // opens the database file.
        auto store = std::make_shared<RoomStore>(layout.database(), false);
        ItemStore items(store->db());
        // Ten top folders with 99 folders each below, and the files spread over all of them.
        std::vector<std::int64_t> folders;
        // One transaction covers the whole tree. A parent is inserted before its children, since
        // they need the id that insert returns.
        store->db()->transaction([&] {
            for (int top = 0; top < 10; ++top) {
                const auto id = items.insert(ItemRecord(0, ItemRecord::root, "top-" + std::to_string(top),
                                                        ItemRecord::Kind::folder, "public.folder", 0));
                folders.push_back(id);
                for (int sub = 0; sub < folderCount / 10 - 1; ++sub)
                    folders.push_back(items.insert(ItemRecord(0, id, "folder-" + std::to_string(sub),
                                                              ItemRecord::Kind::folder, "public.folder", 0)));
            }
            // Starts at the number of folders, so that folders and files add up to count: 100,000
            // items are 1,000 folders and 99,000 files. The remainder picks the folder: i = 1234
            // gives folders[234], and as each top folder takes 100 places, the path is
            // top-2/folder-33/document-1234.txt.
            for (int i = static_cast<int>(folders.size()); i < count; ++i) {
                ItemRecord file(0, folders[static_cast<std::size_t>(i) % folders.size()],
                                "document-" + std::to_string(i) + ".txt", ItemRecord::Kind::file, "public.plain-text", 0);
                file.size = i;
                file.modified = 1'700'000'000'000'000'000 + i;
                file.contentVersion = file.modified.value();
                items.insert(file);
            }
        });
        // Called ahead of the clock, so its work is not charged to the listing.
        store->db()->makeDurable();

        // Rows are still formatted in full, as the tool has to do, but no disk or terminal slows
        // the output down.
        FILE* out = std::fopen("/dev/null", "w");
        if (!out) throwErrno("open /dev/null");
        const auto start = Clock::now();
        // The twelve columns and their order match the query below, and a missing modification
        // time is printed as 0, as ifnull does there. A column changed in one place must change in
        // the other, or the two sides no longer do the same work.
        items.eachItem([&](const ItemRecord& r, const std::string& path) {
            std::fprintf(out, "%lld|%lld|%s|%lld|%s|%lld|%lld|%lld|%lld|%lld|%lld|%s\n", static_cast<long long>(r.id),
                         static_cast<long long>(r.parent), r.name.c_str(), static_cast<long long>(r.kind),
                         r.type.c_str(), static_cast<long long>(r.size), static_cast<long long>(r.modified.value_or(0)),
                         static_cast<long long>(r.flags), static_cast<long long>(r.contentVersion),
                         static_cast<long long>(r.metadataVersion), static_cast<long long>(r.sequence), path.c_str());
            ++printed;
        });
        ours = seconds(start);
        std::fclose(out);
    }
    // The recursion starts at the items whose parent is 0 and adds one level at a time, joining
    // names with a slash: top-2, then top-2/folder-33, then the files in it. The second join
    // fetches the full row for each path, and the final sort by id is part of the tool's time.
    const std::string query =
        "WITH RECURSIVE tree(id, path) AS ("
        "SELECT id, name FROM items WHERE parent = 0 "
        "UNION ALL SELECT items.id, tree.path || '/' || items.name FROM items JOIN tree ON items.parent = tree.id) "
        "SELECT items.id, items.parent, items.name, items.kind, items.type, items.size, ifnull(items.modified, 0), "
        "items.flags, items.content_version, items.metadata_version, items.sequence, tree.path "
        "FROM tree JOIN items ON items.id = tree.id ORDER BY items.id";
    const double toolTime = bench::timedCommand({"sqlite3", "-readonly", layout.database().string(), query});

    // The number printed is counted in the callback, so it includes the folders and shows what
    // eachItem really delivered.
    std::printf("listing %lld items in %d folders with their paths:\n", static_cast<long long>(printed), folderCount);
    std::printf("  ItemStore::eachItem      %7.3f s  %10.0f items/s\n", ours, static_cast<double>(printed) / ours);
    if (toolTime > 0) {
        std::printf("  sqlite3, recursive query %7.3f s  %10.0f items/s\n", toolTime,
                    static_cast<double>(printed) / toolTime);
        // The tool's time is on top, so a higher ratio is better for eachItem: 0.4 s against 0.8 s
        // for the tool prints 2.00.
        std::printf("  ratio sqlite3/eachItem: %.2f (goal: at least 0.5)\n", toolTime / ours);
    } else {
        std::printf("  sqlite3                  not run (sqlite3 missing or failed)\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int items = argc > 2 ? std::atoi(argv[2]) : 100000;
    // atoi turns text that is not a number into 0, which this check refuses too. Fewer items than
    // folderCount cannot be honoured, because visiting makes all the folders anyway; exactly 1,000
    // gives folders and no files.
    if (files < 1 || items < folderCount) {
        std::fprintf(stderr, "usage: %s [files >= 1] [items >= %d]\n", argv[0], folderCount);
        return 64;
    }
    // The lambda captures by reference, so files and items must outlive the call, as they do here.
    return bench::inBenchFolder({.name = "vornhale-replica-bench", .label = "replica bench"},
                                [&](const fs::path& dir) {
                                    const int rc = creating(dir, files);
                                    return rc != 0 ? rc : visiting(dir, items);
                                });
}
