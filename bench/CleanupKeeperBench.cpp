// Cleaning up a kept folder served by vornhale-fs as the application's keeper does: 50 due
// node_modules folders of 2,000 files each (100,000 files), listed from the folder's state
// database and deleted through the mount by CleanupKeeper::clean, against `rm -rf` of an
// identical set of 50 folders through the same mount, in the same run. The engine behind the
// volume records every removal in both. Needs root and /dev/fuse.
//
//   bench_CleanupKeeperBench [work folder]     (default: $TMPDIR or /tmp)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommand.hpp"
#include "BenchFolder.hpp"
#include "Vornhale/Model/CleanupKeeper.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/record/RoomStore.hpp"

#ifndef VORNHALE_FS_PROGRAM
#error "the benchmark is told where vornhale-fs is built"
#endif

namespace {

using namespace vornhale;
namespace fs = std::filesystem;

constexpr int projects = 50;
constexpr int filesPerFolder = 2000;
constexpr int perSubfolder = 100;

// `projects` projects below `set`, each its package.json beside a node_modules folder of
// `filesPerFolder` small files in packages of `perSubfolder`.
void placeProjects(const fs::path& tree, const std::string& set) {
    for (int p = 0; p < projects; ++p) {
        const fs::path project = tree / set / ("p" + std::to_string(p));
        fs::create_directories(project);
        std::ofstream(project / "package.json") << "{}";
        for (int f = 0; f < filesPerFolder; ++f) {
            const fs::path package = project / "node_modules" / ("pkg" + std::to_string(f / perSubfolder));
            if (f % perSubfolder == 0) fs::create_directories(package);
            std::ofstream(package / ("f" + std::to_string(f) + ".js")) << "module.exports = " << f << ";\n";
        }
    }
}

std::int64_t recordedFiles(const RoomLayout& layout) {
    try {
        RoomStore store(layout.database(), true);
        const auto rows = store.db()->query("SELECT COUNT(*) FROM files");
        return rows.empty() || rows[0].empty() ? 0 : rows[0][0].integer().value_or(0);
    } catch (const std::exception&) {
        return 0; // not written yet
    }
}

int remaining(const fs::path& place, const std::string& set) {
    int left = 0;
    for (int p = 0; p < projects; ++p)
        if (fs::exists(place / set / ("p" + std::to_string(p)) / "node_modules")) ++left;
    return left;
}

int measure(const fs::path& work) {
    const fs::path container = work / "container";
    const std::string id = "BENCH";
    const RoomLayout layout(container / "Rooms" / id);
    placeProjects(layout.tree(), "ours");
    placeProjects(layout.tree(), "theirs");
    fs::create_directories(work / "storage");
    VornhalePaths::setContainerOverride(container);
    ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
    FileSystemSetup::current().program = fs::path(VORNHALE_FS_PROGRAM);
    // The server lets the folder go once it has recorded every removal: 200,000 of them here.
    FileSystemSetup::current().unmountWait = std::chrono::minutes(10);

    ProviderConfig disk;
    disk.id = "disk";
    disk.kind = ProviderKind::localFolder;
    disk.name = "Disk";
    disk.settings = {{"path", (work / "storage").string()}};
    AppConfig config;
    config.providers.emplace_back(disk, ProviderBilling::included);
    // Paused, so the engine only records: nothing uploads while the removals are timed.
    config.paused = true;
    RoomConfig room(id, "Bench", MountKind::fskit, (work / "place").string(), {"disk"});
    room.policy.cleansUp = true;
    // The set rm removes is the folder's own to keep, so that clean leaves it.
    room.policy.rules = {FolderRule("theirs/**", true, true)};
    config.rooms.push_back(room);
    ConfigStore::save(config, container / "config.json");

    const fs::path place = mountVolume(room);
    std::printf("recording %lld files...\n", static_cast<long long>(2 * projects * (filesPerFolder + 1)));
    const std::int64_t expected = 2 * projects * (filesPerFolder + 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
    while (recordedFiles(layout) < expected) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the engine recorded %lld of %lld files\n",
                         static_cast<long long>(recordedFiles(layout)), static_cast<long long>(expected));
            unmountVolume(room);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // Unused for a month by the clock clean is given.
    const Date due = dateNow() + std::chrono::hours(24 * 30);
    const Cleanup::IndexLookup noGit = [](std::string_view) -> std::shared_ptr<const GitIndex> { return nullptr; };
    std::size_t cleaned = 0;
    const double ours = bench::timed([&] {
        cleaned = CleanupKeeper::clean(id, place, room.effectivePolicy(), noGit, due,
                                       Logger("app.kelvo.vornhale", "cleanup"))
                      .size();
    });
    std::vector<std::string> rm = {"rm", "-rf"};
    for (int p = 0; p < projects; ++p)
        rm.push_back((place / "theirs" / ("p" + std::to_string(p)) / "node_modules").string());
    const double theirs = bench::timedCommand(rm);

    std::printf("clean of %d due node_modules folders (%d files) through the mount: %.3f s\n", projects,
                projects * filesPerFolder, ours);
    if (theirs > 0)
        std::printf("rm -rf of the same set through the same mount: %.3f s: %.2fx (goal at most 1.3x)\n", theirs,
                    ours / theirs);
    else
        std::printf("rm -rf failed\n");
    if (cleaned != projects || remaining(place, "ours") != 0)
        std::printf("  clean deleted %zu folders; %d are left\n", cleaned, remaining(place, "ours"));
    if (remaining(place, "theirs") != 0) std::printf("  rm left %d folders\n", remaining(place, "theirs"));
    unmountVolume(room);
    VornhalePaths::setContainerOverride(std::nullopt);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Each line as it is printed: the mount's server shares the output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    vornhale::bench::BenchFolder where{"vornhale-cleanup-bench", "bench_CleanupKeeperBench"};
    if (argc > 1) {
        ::setenv("VORNHALE_BENCH_DIR", argv[1], 1);
        where.baseVariable = "VORNHALE_BENCH_DIR";
    }
    return vornhale::bench::inBenchFolder(where, measure);
}
