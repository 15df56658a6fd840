// Giving a File Provider folder back with the application closed: `vornhale folder rm` of a
// folder of 1,000 files of 1 MiB (1 GiB in all), kept through a domain served by the built
// vornhale-fileprovider over a local-folder storage, every file uploaded and half of them
// freed by the real commands, against `rclone copy` of the folder's stored objects into a
// scratch folder plus `sha256sum` of every copied file, in the same run on the same disk. The
// ratio is the tools' time over ours: the goal is at least 0.5. Needs root and /dev/fuse.
//
// It works in a fresh folder in $TMPDIR (or /var/tmp). An argument gives another file count.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>

#include "BenchCommand.hpp"
#include "BenchFolder.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/engine/RoomStatus.hpp"
#include "fp/HostControl.hpp"
#include "fp/System.hpp"
#include "platform/Files.hpp"

#if !defined(VORNHALE_PROGRAM) || !defined(VORNHALE_FP_PROGRAM)
#error "the benchmark is told where vornhale and vornhale-fileprovider are built"
#endif

namespace {

namespace fs = std::filesystem;
using namespace vornhale;

int fileCount = 1000;
constexpr std::uint64_t fileSize = std::uint64_t(1) << 20;

struct Ran {
    int code = -1;
    std::string out;
};

// The program with the bench's home and container; its output read back.
Ran vornhaleRun(const fs::path& dir, const std::vector<std::string>& words) {
    std::string line = "HOME='" + (dir / "home").string() + "' VORNHALE_CONTAINER='" + (dir / "container").string() +
                       "' '" + VORNHALE_PROGRAM + "'";
    for (const auto& word : words) line += " '" + word + "'";
    line += " 2>&1";
    Ran ran;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) return ran;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) ran.out += buffer;
    const int status = ::pclose(pipe);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Ends every domain host of the bench's container by its pid, as the application's closing leaves them.
void endHosts(const fs::path& container) {
    std::error_code none;
    for (const auto& entry : fs::directory_iterator(container / "FileProvider" / "Domains", none)) {
        try {
            const auto answer = fp::HostControl::tryCall(entry.path().filename().string(), {{"call", "present"}});
            if (!answer) continue;
            const pid_t pid = (*answer)["pid"].get<pid_t>();
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 1000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } catch (const std::exception&) {
            // No host answers: nothing to end.
        }
    }
}

std::size_t filesBelow(const fs::path& root) {
    std::size_t count = 0;
    std::error_code none;
    for (auto it = fs::recursive_directory_iterator(root, none); it != fs::recursive_directory_iterator(); ++it)
        count += it->is_regular_file(none) && it->path().filename() != "README.md";
    return count;
}

int run(const fs::path& dir) {
    const fs::path home = dir / "home", container = dir / "container", store = dir / "store";
    const fs::path place = home / "Docs";
    fs::create_directories(container / "Rooms");
    fs::create_directories(store);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
    fp::System::setRoots(container / "FileProvider", home / "CloudStorage");
    for (int i = 0; i < fileCount; ++i) {
        const fs::path file = place / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".bin");
        fs::create_directories(file.parent_path());
        // Exactly 1 MiB each (the shared noise writer rounds up to 8 MiB), every file its own.
        std::vector<std::uint64_t> words(fileSize / 8);
        std::uint64_t state = 0x9e3779b97f4a7c15ull + static_cast<std::uint64_t>(i) * 0x2545f4914f6cdd1dull;
        for (auto& word : words) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        auto fd = files::openFile(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        files::writeAll(fd.get(), words.data(), fileSize);
        const timespec old[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = ::time(nullptr) - 7200, .tv_nsec = 0}};
        ::utimensat(AT_FDCWD, file.c_str(), old, 0);
    }
    ProviderConfig disk;
    disk.id = "disk";
    disk.kind = ProviderKind::localFolder;
    disk.name = "Disk";
    disk.settings = {{"path", store.string()}};
    AppConfig config;
    config.providers.push_back(ProviderEntry(disk, ProviderBilling::included));
    ConfigStore::save(config, container / "config.json");

    const auto added = vornhaleRun(dir, {"folder", "add", "Docs", place.string(), "--file-provider", "--adopt"});
    if (added.code != 0) throw Error("folder add: " + added.out);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(60);
    for (;;) {
        vornhaleRun(dir, {"upload", "Docs"});
        if (vornhaleRun(dir, {"status"}).out.find("Up to date") != std::string::npos) break;
        if (std::chrono::steady_clock::now() > deadline) throw Error("the folder never came up to date");
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    // Half freed: the first half of the subfolders only at the storage.
    const int folders = (fileCount + 99) / 100;
    for (int d = 0; d < std::max(1, folders / 2); ++d) {
        const auto freed = vornhaleRun(dir, {"free-all", "Docs", "d" + std::to_string(d)});
        if (freed.code != 0) throw Error("free-all: " + freed.out);
    }
    // Freed once the folder's status says so.
    const int half = std::max(1, folders / 2) * 100 > fileCount ? fileCount : std::max(1, folders / 2) * 100;
    const auto freedBy = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
        std::error_code none;
        int freed = -1;
        for (const auto& room : fs::directory_iterator(container / "Rooms", none))
            if (const auto status = RoomStatus::load(room.path() / "status.json")) freed = static_cast<int>(status->totals.freedFiles);
        if (freed >= half) break;
        if (std::chrono::steady_clock::now() > freedBy) throw Error("only " + std::to_string(freed) + " files were freed");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    endHosts(container);

    ::sync();
    const double rcloneTime =
        bench::timedCommand({"rclone", "copy", "--config", "/dev/null", store.string(), (dir / "scratch").string()});
    const double sumTime = bench::timedCommand(
        {"sh", "-c", "find " + (dir / "scratch").string() + " -type f -print0 | xargs -0 sha256sum > /dev/null"});
    fs::remove_all(dir / "scratch");

    ::sync();
    Ran removed;
    const double ourTime = bench::timed([&] { removed = vornhaleRun(dir, {"folder", "rm", "Docs"}); });
    endHosts(container);
    const auto back = filesBelow(place);
    const auto left = filesBelow(store);
    if (removed.code != 0 || back != static_cast<std::size_t>(fileCount) || left != 0)
        throw Error("the folder was not given back whole (" + removed.out + "): " + std::to_string(back) +
                    " files back, " + std::to_string(left) + " objects left");

    const double mib = static_cast<double>(fileCount * fileSize) / (1 << 20);
    std::printf("giving back a File Provider folder of %d files of 1 MiB (%.0f MiB), half freed, local-folder storage:\n",
                fileCount, mib);
    std::printf("  vornhale folder rm       %7.3f s  %7.1f MiB/s (retired, fetched, checked, moved home, copies removed)\n",
                ourTime, mib / ourTime);
    if (rcloneTime > 0 && sumTime > 0) {
        const double tools = rcloneTime + sumTime;
        std::printf("  rclone copy + sha256sum  %7.3f s  (%.3f s + %.3f s)\n", tools, rcloneTime, sumTime);
        std::printf("  ratio tools/folder rm: %.2f (goal: at least 0.5)\n", tools / ourTime);
    } else {
        std::printf("  rclone copy + sha256sum  not run (rclone or sha256sum missing or failed)\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1) fileCount = std::max(1, std::atoi(argv[1]));
    return vornhale::bench::inBenchFolder(
        {"vornhale-fp-removal-bench", "FileProviderRemovalBench", "TMPDIR", "/var/tmp"}, run);
}
