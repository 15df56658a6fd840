// Mounting and unmounting a kept folder of 10,000 files as the application does (vornhale-fs
// started by the mount, the engine behind the volume, a local-folder storage), against bindfs
// over the same tree, in the same run: from the start of the mount until a listing of the
// place shows every file, and from the start of the unmount until the serving process is done
// with the folder (vornhale-fs: its fs.lock free; bindfs: fusermount3 returned and the bindfs
// process ended, which is when it lets go of the tree). Five rounds each; the median is
// printed. Needs root and /dev/fuse.
//
//   bench_MountBench [work folder]     (default: $TMPDIR or /tmp)

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>

#include "BenchCommand.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Uuid.hpp"

#ifndef VORNHALE_FS_PROGRAM
#error "the benchmark is told where vornhale-fs is built"
#endif

namespace {

using namespace vornhale;
namespace fs = std::filesystem;

constexpr int files = 10000;
constexpr int rounds = 5;

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::size_t listed(const fs::path& place) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(place))
        if (entry.is_regular_file()) ++count;
    return count;
}

void report(const char* what, double ours, double theirs) {
    if (theirs <= 0) {
        std::printf("%-34s vornhale-fs %.3f s; bindfs is missing or failed\n", what, ours);
        return;
    }
    std::printf("%-34s vornhale-fs %.3f s, bindfs %.3f s: %.2fx (goal at most 3x)\n", what, ours, theirs,
                ours / theirs);
}

} // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path work = (argc > 1 ? fs::path(argv[1]) : fs::path(tmp && *tmp ? tmp : "/tmp")) /
                          ("vornhale-mount-bench-" + Uuid::random().lowerText());
    const fs::path container = work / "container";
    const std::string id = "BENCH";
    const fs::path tree = container / "Rooms" / id / "tree";
    for (int folder = 0; folder < files / 1000; ++folder) {
        fs::create_directories(tree / ("folder-" + std::to_string(folder)));
        for (int file = 0; file < 1000; ++file)
            std::ofstream(tree / ("folder-" + std::to_string(folder)) / ("file-" + std::to_string(file) + ".txt"))
                << "content of file " << file;
    }
    fs::create_directories(work / "storage");
    VornhalePaths::setContainerOverride(container);
    ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
    FileSystemSetup::current().program = fs::path(VORNHALE_FS_PROGRAM);

    ProviderConfig disk;
    disk.id = "disk";
    disk.kind = ProviderKind::localFolder;
    disk.name = "Disk";
    disk.settings = {{"path", (work / "storage").string()}};
    AppConfig config;
    config.providers.emplace_back(disk, ProviderBilling::included);
    const RoomConfig room(id, "Bench", MountKind::fskit, (work / "place").string(), {"disk"});
    config.rooms.push_back(room);
    ConfigStore::save(config, container / "config.json");

    std::vector<double> mountTimes, unmountTimes, bindMountTimes, bindUnmountTimes;
    bool complete = true;
    for (int round = 0; round < rounds; ++round) {
        std::size_t seen = 0;
        mountTimes.push_back(seconds([&] {
            mountVolume(room);
            seen = listed(room.path);
        }));
        complete = complete && seen == files;
        unmountTimes.push_back(seconds([&] { unmountVolume(room); }));

        const fs::path bound = work / "bound";
        fs::create_directories(bound);
        // bindfs leaves its serving process behind as it returns: that process becomes this
        // one's child, so that the unmount can wait for its end.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const double mounted = seconds([&] {
            if (bench::timedCommand({"bindfs", tree.string(), bound.string()}) < 0) return;
            seen = listed(bound);
        });
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (seen != files) {
            bindMountTimes.push_back(-1);
            bindUnmountTimes.push_back(-1);
            continue;
        }
        bindMountTimes.push_back(mounted);
        const auto unmounting = std::chrono::steady_clock::now();
        if (bench::timedCommand({"fusermount3", "-u", bound.string()}) < 0) {
            bindUnmountTimes.push_back(-1);
            continue;
        }
        int status = 0;
        while (::waitpid(-1, &status, 0) < 0 && errno == EINTR) {
        }
        bindUnmountTimes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - unmounting).count());
    }
    report("mount until all 10,000 are listed", median(mountTimes), median(bindMountTimes));
    report("unmount until the folder is let go", median(unmountTimes), median(bindUnmountTimes));
    if (!complete) std::printf("  the kept folder's listing missed files\n");

    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
