// Removing a kept folder's stored copies at a local-folder storage: 20,000 objects in 100 root
// folders, each recorded in the folder's state database as garbage.
//  - all the folder's own: one folder deletion per root, against `rm -rf` of a copy of the
//    same tree;
//  - one foreign object in each root: every key goes in batches of 200, against
//    `rclone delete --files-from` with the same keys.
// Both in the same run, on the same disk.
//
//   bench_RemoveStoredCopiesBench [work folder]     (default: $TMPDIR or /tmp)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchCommand.hpp"
#include "Vornhale/Model/RemoveStoredCopies.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/record/RoomStore.hpp"
#include "platform/Files.hpp"
#include "platform/Uuid.hpp"

namespace {

using namespace vornhale;
namespace fs = std::filesystem;

constexpr int roots = 100;
constexpr int perRoot = 200;

std::vector<std::string> folderKeys() {
    std::vector<std::string> keys;
    keys.reserve(roots * perRoot);
    for (int r = 0; r < roots; ++r)
        for (int i = 0; i < perRoot; ++i)
            keys.push_back("root" + std::to_string(r) + "/obj" + std::to_string(i));
    return keys;
}

// Lays the objects out as a local-folder storage keeps them: one file per key.
void placeObjects(const fs::path& storage, const std::vector<std::string>& keys, bool foreign) {
    for (const auto& key : keys) {
        const fs::path file = storage / key;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "stored bytes";
    }
    if (foreign)
        for (int r = 0; r < roots; ++r) std::ofstream(storage / ("root" + std::to_string(r)) / "foreign") << "theirs";
}

void recordGarbage(const std::string& roomID, const std::vector<std::string>& keys) {
    RoomStore store(RoomLayout(VornhalePaths::roomURL(roomID)).database(), false);
    store.db()->transaction([&] {
        for (const auto& key : keys) store.addGarbage("disk", key, std::nullopt);
    });
}

ProviderEntry diskEntry(const fs::path& folder) {
    ProviderConfig config;
    config.id = "disk";
    config.kind = ProviderKind::localFolder;
    config.name = "Disk";
    config.settings = {{"path", folder.string()}};
    return ProviderEntry(config, ProviderBilling::included);
}

double removeCopies(const std::string& roomID, const fs::path& storage) {
    const auto start = std::chrono::steady_clock::now();
    removeStoredCopies(roomID, {diskEntry(storage)}, [](const ProgressStep&) {});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* what, double ours, double theirs, const char* tool, double goal) {
    if (theirs < 0) {
        std::printf("%-34s ours %.3f s; %s is missing or failed\n", what, ours, tool);
        return;
    }
    std::printf("%-34s ours %.3f s, %s %.3f s: %.2fx (goal at most %.1fx)\n", what, ours, tool, theirs,
                ours / theirs, goal);
}

} // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path work = (argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/tmp")) /
                          ("vornhale-remove-bench-" + Uuid::random().lowerText());
    const fs::path container = work / "container";
    fs::create_directories(container / "Rooms");
    VornhalePaths::setContainerOverride(container);
    const auto keys = folderKeys();

    // The folder's own objects only.
    {
        const fs::path storage = work / "own";
        const fs::path copy = work / "own-copy";
        placeObjects(storage, keys, false);
        placeObjects(copy, keys, false);
        recordGarbage("R1", keys);
        const double ours = removeCopies("R1", storage);
        std::size_t left = 0;
        for (const auto& key : keys) left += fs::exists(storage / key);
        const double theirs = bench::timedCommand({"rm", "-rf", copy.string()});
        report("20,000 own objects in 100 roots", ours, theirs, "rm -rf", 1.3);
        if (left) std::printf("  %zu objects were left at the storage\n", left);
    }

    // One foreign object in each root: nothing goes as a folder.
    {
        const fs::path storage = work / "mixed";
        const fs::path copy = work / "mixed-copy";
        placeObjects(storage, keys, true);
        placeObjects(copy, keys, true);
        recordGarbage("R2", keys);
        const fs::path list = work / "keys.txt";
        {
            std::ofstream out(list);
            for (const auto& key : keys) out << key << '\n';
        }
        const double ours = removeCopies("R2", storage);
        std::size_t left = 0;
        for (const auto& key : keys) left += fs::exists(storage / key);
        const double theirs = bench::timedCommand(
            {"rclone", "delete", "--files-from", list.string(), copy.string(), "--config", "/dev/null"});
        report("with a foreign object in each root", ours, theirs, "rclone delete", 2.0);
        if (left) std::printf("  %zu objects were left at the storage\n", left);
    }

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
