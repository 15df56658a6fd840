// The mounted volume against the same tree read and written directly: sequential reads
// and writes of a 1 GiB file in 1 MiB blocks, random 4 KiB reads, find and ls -lR over a
// tree of 100,000 files and rm -rf of a tenth of it, for a plain folder and for a kept one whose engine runs behind
// the volume. Needs root and /dev/fuse; runs vornhale-fs as the mount command does.
// Prints figures and ratios (volume / direct).
//
// Over a kept folder that has just taken in 100,000 small files written long ago (so that its
// engine uploads them all at once), against bindfs over a tree of the same files and that tree
// itself, three rounds each, the order of the three changing each round:
//   - `tar cf - tree | cat >/dev/null` of the 100,000 files right after the take-in, its
//     engine's background work going (goal: at least 0.5 of bindfs's speed in every round);
//   - `cp -r` of 10,000 files of 4 KiB (10 folders of 1,000) into the folder once it has
//     stored them (goal: at least 0.5 of bindfs's speed);
//   - `cp -r` of 1,000 files of 4 KiB into one folder of 100,000, in a folder that took in a
//     tree of that shape (goal: at least 0.5 of bindfs's speed).
//
//   bench_VolumeBench [work folder]     (default: $TMPDIR or /tmp)
//
// VORNHALE_BENCH_ROWS picks the groups of rows to run, by words separated by commas:
// "transfers" (sequential and random reads and writes), "listings" (find, ls -lR), "removal"
// (rm -rf), "tar" and "copies" (the rows against bindfs); all of them when it is not set.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench/BenchServed.hpp"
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

// True once the kept folder's engine reports `files` files, every one stored; polled for at
// most `limit` seconds.
bool engineStored(const Volume& volume, std::int64_t files, double limit) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (std::chrono::steady_clock::now() < end) {
        const auto status = vornhale::RoomStatus::load(volume.resource / "status.json");
        if (status && !status->starting && status->totals.files == files && status->totals.syncedFiles == files)
            return true;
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

// ---- The rows over a folder that took in 100,000 files, against bindfs and the direct tree.

constexpr int rounds = 3;
constexpr int takenInFiles = folders * filesPerFolder;
constexpr std::size_t copiedSize = 4096;

// 100,000 files of "content of file <n>", in 100 folders of 1,000 or, `flat`, in the one folder
// "flat", last changed two hours ago, so that a kept folder's engine uploads them at once.
void makeOldTree(const fs::path& tree, bool flat) {
    const timespec longAgo[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    for (int i = 0; i < takenInFiles; ++i) {
        const fs::path folder = tree / (flat ? std::string("flat") : "folder-" + std::to_string(i / filesPerFolder));
        if (i == 0 || (!flat && i % filesPerFolder == 0)) fs::create_directories(folder);
        const fs::path file = folder / ("file-" + std::to_string(i) + ".txt");
        std::ofstream(file) << "content of file " << i << "\n";
        ::utimensat(AT_FDCWD, file.c_str(), longAgo, 0);
    }
}

// `count` files of 4 KiB under `source`, `perFolder` to a folder (all at the top when it is 0).
void makeCopySource(const fs::path& source, int count, int perFolder) {
    std::mt19937_64 random(9);
    std::vector<std::uint64_t> content(copiedSize / sizeof(std::uint64_t));
    for (int i = 0; i < count; ++i) {
        const fs::path folder = perFolder == 0 ? source : source / ("folder-" + std::to_string(i / perFolder));
        if (i == 0 || (perFolder != 0 && i % perFolder == 0)) fs::create_directories(folder);
        for (auto& word : content) word = random();
        std::ofstream(folder / ("copied-" + std::to_string(i) + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), copiedSize);
    }
}

// The most one measure of the rows against bindfs may take: a side that takes longer is ended
// there (a copy that makes each file in time proportional to its folder's size would otherwise
// hold the run for most of an hour), and its time shows as over it.
constexpr double measureLimit = 120;

double timedWithin(const std::vector<std::string>& argv) {
    return vornhale::bench::timedCommandWithin(argv, measureLimit);
}

std::string timeText(double seconds) {
    char text[32];
    if (std::isinf(seconds)) std::snprintf(text, sizeof text, "over %.0f s", measureLimit);
    else std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// The regular files below `folder` whose names begin with `prefix`.
std::int64_t filesNamed(const fs::path& folder, const std::string& prefix) {
    std::int64_t count = 0;
    std::error_code missing;
    for (fs::recursive_directory_iterator it(folder, missing), end; !missing && it != end; it.increment(missing))
        if (it->is_regular_file() && it->path().filename().string().starts_with(prefix)) ++count;
    return count;
}

// The three places one round writes or reads in: the kept folder, bindfs over the peer tree,
// and the peer tree itself.
struct Peers {
    fs::path kept, bound, direct;
};

// Runs `measure` on the kept folder, bindfs and the direct tree in an order that changes each
// round, so that the three meet the machine's state alike; `after` follows each measure,
// untimed. Prints each round's times and the speed ratio of the kept folder to bindfs.
void roundsAgainstBindfs(const std::string& what, const Peers& peers, double goal,
                         const std::function<double(const fs::path&)>& measure,
                         const std::function<void(const fs::path&)>& after) {
    for (int round = 0; round < rounds; ++round) {
        double times[3] = {-1, -1, -1};
        const fs::path places[3] = {peers.kept, peers.bound, peers.direct};
        for (int turn = 0; turn < 3; ++turn) {
            const int side = (round + turn) % 3;
            times[side] = measure(places[side]);
            after(places[side]);
        }
        const std::string row = what + " (round " + std::to_string(round + 1) + ")";
        if (times[0] < 0 || times[1] < 0 || times[2] < 0)
            std::printf("%-60s could not be measured (kept %.3f s, bindfs %.3f s, direct %.3f s)\n", row.c_str(),
                        times[0], times[1], times[2]);
        else
            std::printf("%-60s kept %11s   bindfs %9s   direct %9s   ratio to bindfs %s%.3f (goal at least %.1f)\n",
                        row.c_str(), timeText(times[0]).c_str(), timeText(times[1]).c_str(),
                        timeText(times[2]).c_str(), std::isinf(times[0]) ? "below " : "",
                        times[1] / std::min(times[0], measureLimit), goal);
        std::fflush(stdout);
    }
}

// The kept folder takes in a fresh tree of 100,000 old files (`flat`: all in one folder) with
// bindfs over a peer tree of the same files beside it; `body` runs once the engine has
// recorded every file, its uploads starting. Unmounts both after.
void takenIn(const Volume& kept, const fs::path& work, bool flat, const std::function<void(const Peers&)>& body) {
    const fs::path tree = kept.resource / "tree", peer = work / "peer", bound = work / "bound";
    for (const auto& place : {tree, peer}) {
        fs::remove_all(place);
        fs::create_directories(place);
        makeOldTree(place, flat);
    }
    for (const char* name : {"state.sqlite", "state.sqlite-wal", "state.sqlite-shm"}) fs::remove(kept.resource / name);
    fs::create_directories(bound);
    shell("sync");
    vornhale::bench::Served bindfs({"/usr/bin/bindfs", "-f", peer.string(), bound.string()}, bound, work / "bindfs.log");
    if (!bindfs.mounted()) {
        std::printf("bindfs did not mount over the peer tree (see %s)\n", (work / "bindfs.log").c_str());
        return;
    }
    kept.mount();
    const auto start = std::chrono::steady_clock::now();
    if (engineCounts(kept, takenInFiles, 900)) {
        std::printf("(the kept folder took in 100,000 files in %.1f s)\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        body({kept.place, bound, peer});
    } else {
        std::printf("the engine did not take in the 100,000 files within 15 minutes\n");
    }
    kept.unmount();
    bindfs.stop();
    fs::remove_all(peer);
}

// Waits (untimed) for the engine to have stored every file of the folder, so that a copy
// meets a folder at rest; says so when it does not come.
void awaitStored(const Volume& kept, std::int64_t files) {
    const auto start = std::chrono::steady_clock::now();
    if (engineStored(kept, files, 900))
        std::printf("(the engine stored them all %.1f s later)\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    else
        std::printf("(the engine did not store them all within 15 minutes; the copies meet it at work)\n");
    std::fflush(stdout);
}

void tarAndCopies(const Volume& kept, const fs::path& work, bool tar, bool copies) {
    const fs::path tenThousand = work / "copy-10000", oneThousand = work / "copy-1000";
    makeCopySource(tenThousand, folders / 10 * filesPerFolder, filesPerFolder);
    makeCopySource(oneThousand, filesPerFolder, 0);
    // Untimed after each copy: the copied files go again; the kept folder's engine records the
    // copies (as many as the copy made before it ended) and then their removal before the next
    // turn, so that no turn meets that work.
    const auto removeCopies = [&](const fs::path& place, int expected, const std::string& removal) {
        const bool isKept = place == kept.place;
        const std::int64_t copied = isKept ? filesNamed(kept.resource / "tree", "copied-") : 0;
        if (isKept && copied < expected)
            std::printf("  (the copy into the kept folder made %lld of its %d files before it was ended)\n",
                        static_cast<long long>(copied), expected);
        if (isKept && !engineCounts(kept, takenInFiles + copied, 600))
            std::printf("  the engine did not record the copies within 10 minutes\n");
        shell(removal);
        if (isKept && !engineCounts(kept, takenInFiles, 600))
            std::printf("  the engine did not record their removal within 10 minutes\n");
    };
    takenIn(kept, work, false, [&](const Peers& peers) {
        if (tar)
            roundsAgainstBindfs(
                "tar cf - | cat of 100,000 files after the take-in", peers, 0.5,
                [](const fs::path& place) {
                    return timedWithin(
                        {"bash", "-c", "set -o pipefail; tar cf - -C " + quote(place.string()) + " . | cat > /dev/null"});
                },
                [](const fs::path&) {});
        if (!copies) return;
        awaitStored(kept, takenInFiles);
        roundsAgainstBindfs(
            "cp -r 10,000 4 KiB files into 100,000", peers, 0.5,
            [&](const fs::path& place) { return timedWithin({"cp", "-r", tenThousand.string(), (place / "copied").string()}); },
            [&](const fs::path& place) {
                removeCopies(place, folders / 10 * filesPerFolder, "rm -rf " + quote((place / "copied").string()));
            });
    });
    if (copies)
        takenIn(kept, work, true, [&](const Peers& peers) {
            awaitStored(kept, takenInFiles);
            roundsAgainstBindfs(
                "cp -r 1,000 4 KiB files into one folder of 100,000", peers, 0.5,
                [&](const fs::path& place) {
                    return timedWithin({"cp", "-r", (oneThousand / ".").string(), (place / "flat").string()});
                },
                [&](const fs::path& place) {
                    removeCopies(place, filesPerFolder, "rm -f " + quote((place / "flat").string()) + "/copied-*");
                });
        });
    fs::remove_all(tenThousand);
    fs::remove_all(oneThousand);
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
    if (wanted("tar") || wanted("copies")) tarAndCopies(kept, work, wanted("tar"), wanted("copies"));

    fs::remove_all(work);
    return 0;
}
