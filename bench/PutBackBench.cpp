// Giving a folder back: 1,000 files of 1 MiB (1 GiB in all), every one freed at a
// local-folder storage, brought back, checked against its hash, put at the folder's place and
// its copies removed, against `rclone copy` of the same objects to a scratch folder plus
// `sha256sum` of every copied file, in the same run on the same disk. The folder is set up
// by a real engine over a tree host (uploaded, then freed); no volume is mounted, so the
// unmount step finds nothing to do. The ratio is ours over the tools': the goal is 1.5 at most.
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Vornhale/Model/PutBack.hpp"
#include "bench/BenchClock.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchContent.hpp"
#include "bench/BenchFolder.hpp"
#include "bench/BenchRecords.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomEngine.hpp"
#include "core/tree/TreeHost.hpp"
#include "platform/Uuid.hpp"
#include "storage/MemorySecretStore.hpp"

using namespace vornhale;
namespace fs = std::filesystem;
using vornhale::bench::Clock;
using vornhale::bench::seconds;

namespace {

int fileCount = 1000; // an argument gives another count
constexpr std::uint64_t fileSize = std::uint64_t(1) << 20;

ProviderEntry diskAt(const fs::path& store) {
    ProviderConfig config;
    config.id = "disk";
    config.kind = ProviderKind::localFolder;
    config.name = "Disk";
    config.settings = {{"path", store.string()}};
    return ProviderEntry(config, ProviderBilling::included);
}

// The folder's files uploaded and then freed by its own engine, as a kept folder has them.
void keepAndFree(const RoomLayout& layout, const RoomConfig& room, const ProviderEntry& disk) {
    for (int i = 0; i < fileCount; ++i) {
        const fs::path file = layout.tree() / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".bin");
        fs::create_directories(file.parent_path());
        bench::writeNoiseFile(file, fileSize, 0644);
        // Each file its own content: the noise stream starts over in every file.
        auto fd = files::openFile(file, O_WRONLY);
        const std::string mark = std::to_string(i);
        files::writeAll(fd.get(), mark.data(), mark.size());
    }
    auto host = std::make_shared<TreeHost>(layout.tree());
    auto engine = RoomEngine::create(layout, room, {disk}, false, host, std::make_shared<MemorySecretStore>());
    bench::recordTree(*engine, layout.tree());
    // A turn may leave some for the next, as the engine's own loop would take them.
    const auto count = [&](FileState state) { return engine->store().files(state).size(); };
    for (int turn = 0; turn < 10 && count(FileState::evicted) < static_cast<std::size_t>(fileCount); ++turn) {
        engine->uploadDue();
        engine->copyRecord();
        engine->freeNow("", true);
    }
    const auto freed = count(FileState::evicted);
    engine->stop();
    if (freed != static_cast<std::size_t>(fileCount))
        throw Error("only " + std::to_string(freed) + " files were freed");
}

int run(const fs::path& dir) {
    VornhalePaths::setContainerOverride(dir / "container");
    const fs::path store = dir / "store";
    const fs::path place = dir / "Place";
    fs::create_directories(store);
    fs::create_directories(place);
    // An id of its own: a volume is looked up by the id in its source, whoever mounted it.
    const std::string id = Uuid::random().upperText();
    const RoomLayout layout(VornhalePaths::roomURL(id));
    const RoomConfig room(id, "Bench", MountKind::fskit, place.string(), {"disk"});
    const auto disk = diskAt(store);
    keepAndFree(layout, room, disk);

    // The tools: the same objects copied out of the storage, then every copy hashed.
    ::sync();
    const double rcloneTime =
        bench::timedCommand({"rclone", "copy", "--config", "/dev/null", store.string(), (dir / "scratch").string()});
    const double sumTime = bench::timedCommand(
        {"sh", "-c", "find " + (dir / "scratch").string() + " -type f -print0 | xargs -0 sha256sum > /dev/null"});
    fs::remove_all(dir / "scratch");

    ::sync();
    const auto start = Clock::now();
    putBack(room, {disk}, std::nullopt, {});
    const double ourTime = seconds(start);

    std::size_t back = 0;
    for (const auto& e : fs::recursive_directory_iterator(place)) back += e.is_regular_file();
    std::size_t left = 0;
    for (const auto& e : fs::recursive_directory_iterator(store)) left += e.is_regular_file() && e.path().filename() != "README.md";
    if (back != static_cast<std::size_t>(fileCount) || left != 0 || fs::exists(layout.root))
        throw Error("the folder was not given back whole: " + std::to_string(back) + " files back, " +
                    std::to_string(left) + " objects left");

    const double mib = static_cast<double>(fileCount * fileSize) / (1 << 20);
    std::printf("giving back %d freed files of 1 MiB (%.0f MiB) from a local-folder storage:\n", fileCount, mib);
    std::printf("  put-back                 %7.3f s  %7.1f MiB/s (fetched, checked, moved, copies removed)\n", ourTime,
                mib / ourTime);
    if (rcloneTime > 0 && sumTime > 0) {
        const double tools = rcloneTime + sumTime;
        std::printf("  rclone copy + sha256sum  %7.3f s  (%.3f s + %.3f s)\n", tools, rcloneTime, sumTime);
        std::printf("  ratio put-back/tools: %.2f (goal: at most 1.5)\n", ourTime / tools);
    } else {
        std::printf("  rclone copy + sha256sum  not run (rclone or sha256sum missing or failed)\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) fileCount = std::max(1, std::atoi(argv[1]));
    return vornhale::bench::inBenchFolder({"vornhale-putback-bench", "PutBackBench", "TMPDIR", "/var/tmp"}, run);
}
