// The mounted volume against the same tree read and written directly: sequential reads
// and writes of a 1 GiB file in 1 MiB blocks, random 4 KiB reads, find and ls -lR over a
// tree of 100,000 files and rm -rf of a tenth of it, for a plain folder and for a kept one whose engine runs behind
// the volume. Needs root and /dev/fuse; runs vornhale-fs as the mount command does.
// Prints figures and ratios (volume / direct).
//
//   bench_VolumeBench [work folder]     (default: $TMPDIR or /tmp)
//
// VORNHALE_BENCH_ROWS picks the groups of rows to run, by words separated by commas:
// "transfers" (sequential and random reads and writes), "listings" (find, ls -lR), "removal"
// (rm -rf); all of them when it is not set.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/config/ConfigStore.hpp"
#include "core/engine/RoomStatus.hpp"

#ifndef VORNHALE_FS_PROGRAM
#error "the benchmark is told where vornhale-fs is built"
#endif

namespace {

namespace fs = std::filesystem;

constexpr std::size_t blockSize = 1 << 20;
constexpr std::size_t fileSize = std::size_t(1) << 30;
constexpr int randomReads = 20000;
constexpr int folders = 100;
constexpr int filesPerFolder = 1000;

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "volume bench: %s\n", what.c_str());
    std::exit(1);
}

void shell(const std::string& command) { check(std::system(command.c_str()) == 0, "failed: " + command); }

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Drops the cached pages of a file of the tree, so the next read comes from the disk.
void dropCache(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open " + path.string());
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void writeFile(const fs::path& path) {
    std::vector<char> block(blockSize, 'v');
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "create " + path.string());
    for (std::size_t done = 0; done < fileSize; done += blockSize)
        check(::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()), "write");
    check(::fsync(fd) == 0, "fsync");
    ::close(fd);
}

void readFile(const fs::path& path) {
    std::vector<char> block(blockSize);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open " + path.string());
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    check(total == fileSize, "short read of " + path.string());
}

void readRandomly(const fs::path& path) {
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::size_t> page(0, fileSize / 4096 - 1);
    char buffer[4096];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open " + path.string());
    for (int i = 0; i < randomReads; ++i)
        check(::pread(fd, buffer, sizeof buffer, static_cast<off_t>(page(random) * 4096)) == sizeof buffer, "pread");
    ::close(fd);
}

struct Volume {
    fs::path container, resource, place;
    void mount() const {
        shell("VORNHALE_CONTAINER=" + quote(container.string()) + " " + quote(VORNHALE_FS_PROGRAM) + " " +
              quote(resource.string()) + " " + quote(place.string()));
    }
    // Done once the server has let go of the folder: the kernel's unmount returns before the
    // server has closed its record, which it holds fs.lock for.
    void unmount() const {
        shell("fusermount3 -u " + quote(place.string()));
        const int fd = ::open((resource / "fs.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        check(::flock(fd, LOCK_EX) == 0, "flock fs.lock");
        ::close(fd);
    }
};

void report(const char* what, double direct, double mounted, const char* unit, double amount) {
    std::printf("%-44s direct %9.1f %s   volume %9.1f %s   ratio %.2f\n", what, amount / direct, unit, amount / mounted,
                unit, direct / mounted);
    std::fflush(stdout);
}

// The figures of one volume against the direct tree: `label` names the volume's kind.
void sequentialAndRandom(const Volume& volume, const fs::path& direct, const char* label) {
    const fs::path tree = volume.resource / "tree";
    volume.mount();
    const double mib = static_cast<double>(fileSize) / (1 << 20);
    const std::string kind = std::string(" (") + label + ")";
    const double directWrite = seconds([&] { writeFile(direct / "big"); });
    const double mountedWrite = seconds([&] { writeFile(volume.place / "big"); });
    report(("sequential write, 1 GiB in 1 MiB blocks" + kind).c_str(), directWrite, mountedWrite, "MiB/s", mib);

    dropCache(direct / "big");
    const double directCold = seconds([&] { readFile(direct / "big"); });
    dropCache(tree / "big");
    const double mountedCold = seconds([&] { readFile(volume.place / "big"); });
    report(("sequential read from disk, 1 MiB blocks" + kind).c_str(), directCold, mountedCold, "MiB/s", mib);

    const double directWarm = seconds([&] { readFile(direct / "big"); });
    readFile(tree / "big");
    const double mountedWarm = seconds([&] { readFile(volume.place / "big"); });
    report(("sequential read, tree in memory" + kind).c_str(), directWarm, mountedWarm, "MiB/s", mib);

    const double directRandom = seconds([&] { readRandomly(direct / "big"); });
    const double mountedRandom = seconds([&] { readRandomly(volume.place / "big"); });
    report(("random 4 KiB reads, tree in memory" + kind).c_str(), directRandom, mountedRandom, "reads/s", randomReads);
    volume.unmount();
    fs::remove(direct / "big");
    fs::remove(tree / "big");
}

void makeManyFiles(const fs::path& tree) {
    for (int folder = 0; folder < folders; ++folder) {
        const auto path = tree / ("folder-" + std::to_string(folder));
        fs::create_directories(path);
        for (int file = 0; file < filesPerFolder; ++file) {
            const int fd = ::open((path / ("file-" + std::to_string(file) + ".txt")).c_str(),
                                  O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            check(fd >= 0, "create a file of the tree");
            ::close(fd);
        }
    }
}

// find and ls -lR over the tree of many files; each run through the volume starts from a
// fresh mount, with nothing cached by the kernel.
void listings(const Volume& volume, const char* label) {
    const fs::path tree = volume.resource / "tree";
    const double entries = folders * (filesPerFolder + 1) + 1;
    const std::string kind = std::string(" (") + label + ")";
    shell("find " + quote(tree.string()) + " > /dev/null");
    const double directFind = seconds([&] { shell("find " + quote(tree.string()) + " > /dev/null"); });
    volume.mount();
    const double mountedFind = seconds([&] { shell("find " + quote(volume.place.string()) + " > /dev/null"); });
    volume.unmount();
    report(("find over 100,000 files" + kind).c_str(), directFind, mountedFind, "entries/s", entries);

    shell("ls -lR " + quote(tree.string()) + " > /dev/null");
    const double directList = seconds([&] { shell("ls -lR " + quote(tree.string()) + " > /dev/null"); });
    volume.mount();
    const double mountedList = seconds([&] { shell("ls -lR " + quote(volume.place.string()) + " > /dev/null"); });
    volume.unmount();
    report(("ls -lR over 100,000 files" + kind).c_str(), directList, mountedList, "entries/s", entries);
}

// The kept folder's engine, as its status reports it: true once it counts `files` and has
// read the folder whole. Polled for at most `limit` seconds.
bool engineCounts(const Volume& volume, std::int64_t files, double limit) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (std::chrono::steady_clock::now() < end) {
        const auto status = vornhale::RoomStatus::load(volume.resource / "status.json");
        if (status && !status->starting && status->totals.files == files) return true;
        ::usleep(100'000);
    }
    return false;
}

// `rm -rf` of a tenth of the tree (10,000 files in 10 folders) through the volume, once the
// kept folder's engine has recorded every file, against the same removal from a copy on
// the disk; for a kept volume, also the time until its engine has recorded the removals.
void removal(const Volume& volume, const fs::path& direct, const char* label, bool kept) {
    const auto removeTenth = [](const fs::path& tree) {
        std::string command = "rm -rf";
        for (int folder = 0; folder < folders / 10; ++folder)
            command += " " + quote((tree / ("folder-" + std::to_string(folder))).string());
        shell(command);
    };
    const std::int64_t files = folders * filesPerFolder;
    makeManyFiles(direct);
    shell("sync");
    const double directRemoval = seconds([&] { removeTenth(direct); });
    fs::remove_all(direct);
    fs::create_directories(direct);

    // The tree was made behind the kept folder's back: its record starts anew and reads it whole.
    if (kept)
        for (const char* name : {"state.sqlite", "state.sqlite-wal", "state.sqlite-shm"}) fs::remove(volume.resource / name);
    volume.mount();
    if (kept && !engineCounts(volume, files, 600)) {
        std::printf("rm -rf (%s): the engine did not record the tree in 10 minutes\n", label);
        volume.unmount();
        return;
    }
    shell("sync");
    const auto start = std::chrono::steady_clock::now();
    removeTenth(volume.place);
    const double mountedRemoval =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string what = std::string("rm -rf of 10,000 of 100,000 files (") + label + ")";
    report(what.c_str(), directRemoval, mountedRemoval, "files/s", files / 10.0);
    if (kept) {
        const bool recorded = engineCounts(volume, files - files / 10, 600);
        const double untilRecorded =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("  until the engine has recorded the removals: %.3f s%s (goal: volume/direct at least 0.3)\n",
                    untilRecorded, recorded ? "" : ", not within 10 minutes");
    }
    volume.unmount();
}

// Whether the group of rows `group` is asked for.
bool wanted(const std::string& group) {
    const char* rows = std::getenv("VORNHALE_BENCH_ROWS");
    if (!rows || !*rows) return true;
    const std::string list = std::string(",") + rows + ",";
    return list.find("," + group + ",") != std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    check(::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0, "needs root and /dev/fuse");
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path(tmp && *tmp ? tmp : "/tmp");
    const fs::path work = base / ("vornhale-volume-bench-" + std::to_string(::getpid()));
    const fs::path container = work / "container";
    // A plain folder, served as it is, and a kept one with its engine behind the volume and
    // a local-folder storage; the engine records and uploads as it would for a user.
    const Volume plain{container, container / "Rooms/BENCH", work / "place"};
    const Volume kept{container, container / "Rooms/KEPT", work / "kept"};
    const fs::path direct = work / "direct";
    for (const auto& volume : {plain, kept}) {
        fs::create_directories(volume.resource / "tree");
        fs::create_directories(volume.place);
    }
    fs::create_directories(direct);
    fs::create_directories(work / "storage");
    vornhale::ProviderConfig storage;
    storage.id = "disk";
    storage.kind = vornhale::ProviderKind::localFolder;
    storage.name = "Disk";
    storage.settings = {{"path", (work / "storage").string()}};
    vornhale::AppConfig config;
    config.providers.push_back(vornhale::ProviderEntry(storage, vornhale::ProviderBilling::included));
    config.rooms.push_back(
        vornhale::RoomConfig("KEPT", "Kept", vornhale::MountKind::fskit, kept.place.string(), {"disk"}));
    vornhale::ConfigStore::save(config, container / "config.json");

    if (wanted("transfers")) {
        sequentialAndRandom(plain, direct, "plain");
        sequentialAndRandom(kept, direct, "kept");
    }
    if (wanted("listings") || wanted("removal")) {
        makeManyFiles(plain.resource / "tree");
        if (wanted("listings")) listings(plain, "plain");
        if (wanted("removal")) removal(plain, direct, "plain", false);
        fs::remove_all(plain.resource / "tree");
        makeManyFiles(kept.resource / "tree");
        if (wanted("listings")) listings(kept, "kept");
        if (wanted("removal")) removal(kept, direct, "kept", true);
    }

    fs::remove_all(work);
    return 0;
}
