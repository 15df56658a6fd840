// The File Provider extension's room runtime against the sqlite3 tool, in one run over one
// state database of 100,000 file items (each with its engine row) in 100 folders:
//  - a runtime's boot (configuration, database with its quick check, replica, engine, start)
//    against the sqlite3 tool opening the same file and running "PRAGMA quick_check"
//    (goal: at most 3 times the tool's time);
//  - makeItem of every record (with its engine row and keep-local decision) against the
//    sqlite3 tool reading the same rows joined (goal: a ratio sqlite3/makeItem of at least 0.3).
// The domain's manager is a stand-in that answers every call at once: the boot's own work
// is what is measured. Prints figures and ratios.
//
//   bench_RoomRuntimeBench [items]     (default 100000; in $TMPDIR or /tmp)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchClock.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchFolder.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "fileprovider/RoomRuntime.hpp"
#include "fp/DomainRegistry.hpp"
#include "fp/System.hpp"

using namespace vornhale;
namespace fs = std::filesystem;
using vornhale::bench::Clock;
using vornhale::bench::seconds;

namespace {

constexpr int folderCount = 100;

// Answers everything at once; the temporary directory is a real one.
class QuietManager : public fp::Manager {
public:
    explicit QuietManager(fs::path temporary) : temporary_(std::move(temporary)) { fs::create_directories(temporary_); }
    void getUserVisibleURL(const fp::ItemIdentifier&,
                           std::function<void(std::optional<fs::path>, std::optional<fp::Error>)> completion) override {
        completion(temporary_, std::nullopt);
    }
    void evictItem(const fp::ItemIdentifier&, Completion completion) override { completion(std::nullopt); }
    void requestDownloadForItem(const fp::ItemIdentifier&, Completion completion) override { completion(std::nullopt); }
    void signalEnumerator(const fp::ItemIdentifier&, Completion completion) override { completion(std::nullopt); }
    void signalErrorResolved(const fp::Error&, Completion completion) override { completion(std::nullopt); }
    fs::path temporaryDirectory() override { return temporary_; }
    std::shared_ptr<fp::Enumerator> enumeratorForMaterializedItems() override {
        return std::make_shared<fp::FailingEnumerator>(fp::Error::cocoa(fp::cocoaCode::featureUnsupported));
    }
    void getService(const std::string&, const fp::ItemIdentifier&,
                    std::function<void(std::shared_ptr<fp::Service>, std::optional<fp::Error>)> completion) override {
        completion(nullptr, std::nullopt);
    }

private:
    fs::path temporary_;
};

// The folder's database as a long-served folder leaves it, stopped cleanly.
void fill(const RoomLayout& layout, int count) {
    auto store = std::make_shared<RoomStore>(layout.database(), false);
    ItemStore items(store->db());
    store->db()->transaction([&] {
        std::vector<std::int64_t> folders;
        for (int f = 0; f < folderCount; ++f)
            folders.push_back(items.insert(ItemRecord(0, ItemRecord::root, "folder-" + std::to_string(f),
                                                      ItemRecord::Kind::folder, "public.folder", 0)));
        for (int i = 0; i < count; ++i) {
            const auto folder = static_cast<std::size_t>(i) % folders.size();
            const std::string name = "document-" + std::to_string(i) + ".txt";
            ItemRecord file(0, folders[folder], name, ItemRecord::Kind::file, "public.plain-text", 0);
            file.size = 1000 + i;
            file.modified = 1'700'000'000'000'000'000 + i;
            file.contentVersion = *file.modified;
            const auto id = items.insert(file);
            store->db()->run("INSERT INTO files (id, path, size, mtime, state, used, changed, class, due) "
                             "VALUES (?, ?, ?, ?, 1, 1700000000, 1700000000, 0, 0)",
                             id, "folder-" + std::to_string(folder) + "/" + name, file.size, *file.modified);
        }
        store->db()->run("INSERT OR REPLACE INTO meta (key, value) VALUES ('clean', '1')");
    });
    store->db()->makeDurable();
}

int measure(const fs::path& dir, int count) {
    ::setenv("VORNHALE_CONTAINER", (dir / "container").c_str(), 1);
    fp::System::setRoots(dir / "container" / "FileProvider", dir / "CloudStorage");
    VornhalePaths::createContainer();
    const fp::Domain domain{"R1", "Docs"};
    AppConfig config;
    config.rooms.push_back(RoomConfig(domain.identifier, "Docs", MountKind::fileProvider, "", {}));
    ConfigStore::save(config, VornhalePaths::configURL());
    fp::DomainRegistry::write(fp::DomainRecord{domain.identifier, domain.displayName, true, "Vornhale-Docs", 1});
    fp::Manager::setOwnManager(domain.identifier, std::make_shared<QuietManager>(dir / "temporary"));
    const RoomLayout layout(VornhalePaths::roomURL(domain.identifier));
    fs::create_directories(layout.root);
    fill(layout, count);

    const double quickCheck = bench::timedCommand({"sqlite3", layout.database().string(), "PRAGMA quick_check"});
    const auto bootStart = Clock::now();
    const auto runtime = RoomRuntime::acquire(domain);
    const double boot = seconds(bootStart);

    // The engine's first pass over the folder shares the database connection: it is let end
    // first, so that the items are measured alone.
    for (const auto deadline = Clock::now() + std::chrono::seconds(120);
         runtime->engine().hasWork(0) && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<ItemRecord> records;
    for (std::int64_t after = 0;;) {
        auto page = runtime->replica().items().all(after, 10000);
        if (page.empty()) break;
        after = page.back().id;
        for (auto& record : page)
            if (record.isFile()) records.push_back(std::move(record));
    }
    std::size_t keptLocal = 0;
    const auto itemsStart = Clock::now();
    for (const auto& record : records) keptLocal += runtime->makeItem(record)->keptLocal() ? 1 : 0;
    const double making = seconds(itemsStart);
    const double reading = bench::timedCommand(
        {"sqlite3", "-readonly", layout.database().string(),
         "SELECT items.*, files.* FROM items LEFT JOIN files ON files.id = items.id WHERE items.kind = 1 "
         "ORDER BY items.id"});
    RoomRuntime::stopAll();

    std::printf("booting a runtime over %d file items:\n", count);
    std::printf("  RoomRuntime::acquire          %7.3f s\n", boot);
    if (quickCheck > 0) {
        std::printf("  sqlite3 PRAGMA quick_check    %7.3f s\n", quickCheck);
        std::printf("  boot/quick_check: %.2f (goal: at most 3)\n", boot / quickCheck);
    } else {
        std::printf("  sqlite3                       not run (sqlite3 missing or failed)\n");
    }
    const auto made = static_cast<double>(records.size());
    std::printf("making the items of %zu records (%zu kept local):\n", records.size(), keptLocal);
    std::printf("  RoomRuntime::makeItem         %7.3f s  %10.0f items/s\n", making, made / making);
    if (reading > 0) {
        std::printf("  sqlite3 reading the rows      %7.3f s  %10.0f rows/s\n", reading, made / reading);
        std::printf("  ratio sqlite3/makeItem: %.2f (goal: at least 0.3)\n", reading / making);
    } else {
        std::printf("  sqlite3                       not run (sqlite3 missing or failed)\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int items = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (items < 1) {
        std::fprintf(stderr, "usage: %s [items >= 1]\n", argv[0]);
        return 64;
    }
    return bench::inBenchFolder({.name = "vornhale-runtime-bench", .label = "runtime bench"},
                                [&](const fs::path& dir) { return measure(dir, items); });
}
