// The vornhale command as whole processes against the tools a user would reach for instead:
//   - `vornhale folder add … --adopt` of a folder of 100,000 files, against `mv` of the same
//     folder into the container plus a bare `vornhale-fs` mount (goal: at least 0.5 of their speed);
//   - `vornhale rule list` of a folder of 100,000 recorded files, against `sqlite3` grouping
//     the same rows by class (goal: at least 0.2);
//   - `vornhale ls` of a folder of 100,000 recorded files and `vornhale activity --limit 10000`,
//     against `sqlite3 -readonly` printing the same rows (goal: at least 0.5);
//   - `vornhale status` of 50 kept folders, each with an engine's status, against `rclone
//     listremotes` of 50 remotes (goal: at least 1);
//   - `vornhale storage add folder …` and `vornhale storage test`, which each write and read
//     an 8 MiB test object, against `rclone copy` of an 8 MiB file into the same folder and
//     `rclone cat` of it back (goal: at least 0.5);
//   - `vornhale fetch` of a freed 1 GiB file, from start to exit, against `rclone copy` of its
//     stored objects out of the storage folder (goal: at least 0.8);
//   - `vornhale upload` of 20,000 files of 1 to 64 KiB, half of them text that compresses, half
//     content that does not, against `rclone copy` of the same files into a folder, three rounds
//     (goal: at least 0.6);
//   - `vornhale folder rm` of a folder of 20,000 files of 1 to 64 KiB, half of them freed,
//     against `rclone copy` of the folder's stored objects out of the storage plus `mv` of a
//     folder of the same files (goal: at least 0.5);
//   - taking in 100,000 small files (2.3 MB in all, written long ago): `vornhale folder add …
//     --adopt` until the status counts every file synced, against `rclone copy` of the same files
//     into the storage folder plus `sync` (goal: at least 0.3), with what the volume's server read
//     and wrote meanwhile (goal: at most 10 times the files and the final state database written);
//     VORNHALE_BENCH_TAKEIN_FILES sets another count.
// Needs root and /dev/fuse for the volumes, and about 2 GB in the work folder (a tmpfs such as
// /dev/shm will do: the folders and the container must share one file system).
//
//   bench_CommandLineBench [work folder [row ...]]     (default: $TMPDIR or /tmp, every row)
//
// The rows, named to run only those: storage, adopt, rules, reports (ls, activity and status),
// fetch, upload, rm, takein. The storage is added whatever the rows, as every folder keeps its files there.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

#include "bench/BenchCommand.hpp"
#include "bench/BenchRecords.hpp"
#include "bench/BenchStatus.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomStatus.hpp"
#include "core/record/RoomStore.hpp"
#include "platform/Files.hpp"

#if !defined(VORNHALE_PROGRAM) || !defined(VORNHALE_FS_PROGRAM)
#error "the benchmark is told where vornhale and vornhale-fs are built"
#endif

namespace {

using namespace vornhale;
namespace fs = std::filesystem;

constexpr int fileCount = 100'000;

void makeFolder(const fs::path& place) {
    for (int i = 0; i < fileCount; ++i) {
        const auto directory = place / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0) fs::create_directories(directory);
        std::ofstream(directory / ("f" + std::to_string(i) + ".txt")) << "content of file " << i << "\n";
    }
}

// The counters of /proc/<pid>/io that tell what a process read and wrote.
struct ProcessIO {
    std::int64_t readChars = 0, writtenChars = 0, readBytes = 0, writtenBytes = 0;
    bool known = false;
};

ProcessIO processIO(int pid) {
    ProcessIO io;
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::int64_t value = 0;
    while (in >> key >> value) {
        io.known = true;
        if (key == "rchar:") io.readChars = value;
        else if (key == "wchar:") io.writtenChars = value;
        else if (key == "read_bytes:") io.readBytes = value;
        else if (key == "write_bytes:") io.writtenBytes = value;
    }
    return io;
}

// Files of "content of file <n>", as many as `count`, 1,000 a directory, written two hours
// ago so that every upload is due at once.
std::int64_t makeOldFolder(const fs::path& place, int count) {
    const timespec longAgo[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    std::int64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        const auto directory = place / ("d" + std::to_string(i / 1000));
        if (i % 1000 == 0) fs::create_directories(directory);
        const auto file = directory / ("f" + std::to_string(i) + ".txt");
        const std::string content = "content of file " + std::to_string(i) + "\n";
        std::ofstream(file) << content;
        bytes += static_cast<std::int64_t>(content.size());
        ::utimensat(AT_FDCWD, file.c_str(), longAgo, 0);
    }
    return bytes;
}

// The status of the kept folder `name` once it counts `count` files, every one synced; nothing
// when that has not come within `deadline`.
std::optional<RoomStatus> waitUntilSynced(const fs::path& container, const std::string& name, int count,
                                          std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::string id;
    while (std::chrono::steady_clock::now() < end) {
        if (id.empty())
            for (const auto& kept : ConfigStore::load(container / "config.json").rooms)
                if (kept.name == name) id = kept.id;
        if (!id.empty()) {
            const auto status = RoomStatus::load(RoomLayout(container / "Rooms" / id).status());
            if (status && !status->starting && status->totals.files == count && status->totals.syncedFiles == count)
                return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

constexpr int givenBackCount = 20'000;

// Half the files under "freed", half under "kept", written two hours ago, so that every
// upload is due at once. Their content does not compress; `mixed`: every other pair of files
// holds text that compresses well, as a folder of notes and sources beside media has it.
void makeSmallFiles(const fs::path& place, bool mixed = false) {
    std::mt19937 random(7);
    std::string bytes(64 * 1024, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
    std::string text;
    for (int line = 0; text.size() < bytes.size(); ++line)
        text += "line " + std::to_string(line) + " of a note that says much the same as the line before it\n";
    const timespec longAgo[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    for (int i = 0; i < givenBackCount; ++i) {
        const auto directory = place / (i % 2 == 0 ? "freed" : "kept") / ("d" + std::to_string(i / 1000));
        if (i % 1000 < 2) fs::create_directories(directory);
        const bool compressible = mixed && i / 2 % 2 == 1;
        const auto file = directory / ("f" + std::to_string(i) + (compressible ? ".txt" : ".bin"));
        const std::size_t size = 1024 + static_cast<std::size_t>(random() % (63 * 1024));
        std::ofstream(file, std::ios::binary)
            .write((compressible ? text : bytes).data() + i % 1024, static_cast<std::streamsize>(size - 1024));
        ::utimensat(AT_FDCWD, file.c_str(), longAgo, 0);
    }
}

// One file of `size` bytes that neither repeats nor compresses, written two hours ago.
void makeLargeFile(const fs::path& file, std::int64_t size) {
    fs::create_directories(file.parent_path());
    std::mt19937_64 random(11);
    std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
    std::ofstream out(file, std::ios::binary);
    for (std::int64_t done = 0; done < size; done += 1 << 20) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    out.close();
    const timespec longAgo[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), longAgo, 0);
}

// Writes the keys of a kept folder's stored objects to `list`, one a line; gives their count.
std::size_t storedObjectList(const fs::path& container, const std::string& name, const fs::path& list) {
    std::string id;
    for (const auto& kept : ConfigStore::load(container / "config.json").rooms)
        if (kept.name == name) id = kept.id;
    if (id.empty()) return 0;
    RoomStore store(container / "Rooms" / id / "state.sqlite", true);
    std::ofstream out(list);
    std::size_t count = 0;
    for (const auto& object : store.storedObjects()) out << object.key << "\n", ++count;
    return count;
}

void unmount(const fs::path& place) {
    bench::timedCommand({"fusermount3", "-u", place.string()});
}

void ratio(const char* what, double ours, const char* theirs, double baseline, double goal) {
    if (ours < 0 || baseline < 0) {
        std::printf("%-44s could not be measured (ours %.3f s, %s %.3f s)\n", what, ours, theirs, baseline);
        return;
    }
    std::printf("%-44s %8.3f s   %-26s %8.3f s   speed ratio %.2f (goal %.1f)\n", what, ours, theirs, baseline,
                baseline / ours, goal);
    // Each line as it is measured: a run that fails later keeps what it measured.
    std::fflush(stdout);
}

// The best times of `rounds` runs of each command, taken in turns (who goes first changes each
// round) so that both meet the machine's load alike; negative for a side when any of its runs failed.
std::pair<double, double> bestInTurns(int rounds, const std::vector<std::string>& ours,
                                      const std::vector<std::string>& theirs) {
    double best[2] = {1e300, 1e300};
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const int side = (round + turn) % 2;
            const double time = bench::timedCommand(side == 0 ? ours : theirs);
            best[side] = time < 0 || best[side] < 0 ? -1 : std::min(best[side], time);
        }
    }
    return {best[0], best[1]};
}

constexpr int readRounds = 7;
constexpr int eventLimit = 10'000;
constexpr int statusFolders = 50;

// The read-only reports: a listing and the activity of a folder recorded without an engine (the
// activity reads every kept folder's record, this one's alone holding events), and the status of
// 50 folders whose statuses engines left, the extra folders taken out after.
void measureReports(const fs::path& root, const fs::path& container, const fs::path& home, const std::string& storageID) {
    AppConfig config = ConfigStore::load(container / "config.json");
    config.rooms.emplace_back("BENCH-LS", "Listed", MountKind::fskit, (home / "Listed").string(),
                              std::vector<std::string>{storageID});
    ConfigStore::save(config, ConfigStore::load(container / "config.json"), container / "config.json");
    const fs::path database = RoomLayout(container / "Rooms" / "BENCH-LS").database();
    // Every state the listing tells apart, some files never to upload, some empty.
    bench::writeRecords(database, fileCount, [](int i, FileRecord& record) {
        record.path = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".jpg";
        record.size = i % 50 == 0 ? 0 : 1000 + i;
        record.state = i % 3 == 0 ? FileState::local : i % 3 == 1 ? FileState::synced : FileState::evicted;
        record.due = i % 6 == 0 ? neverDue : 0;
        record.fileClass = FileClass::media;
    });
    // Twice the limit of events, of every kind, one a second up to now.
    const Date start = iso8601::wholeSeconds(dateNow()) - std::chrono::seconds(2 * eventLimit);
    bench::writeEvents(database, 2 * eventLimit, [&](int i, RoomEvent& event) {
        event.time = start + std::chrono::seconds(i);
        event.kind = static_cast<RoomEvent::Kind>(i % 6);
        event.path = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".jpg";
        event.detail = event.kind == RoomEvent::Kind::uploaded ? storageID
                       : event.kind == RoomEvent::Kind::failed ? std::string("The storage did not answer.")
                       : event.kind == RoomEvent::Kind::cleaned ? std::string("node_modules")
                                                                : std::string();
        event.bytes = event.kind == RoomEvent::Kind::notice ? 0 : 1000 + i;
    });
    std::printf("(best of %d runs of each side, taken in turns)\n", readRounds);
    const auto [listed, selected] = bestInTurns(
        readRounds, {VORNHALE_PROGRAM, "ls", "Listed"},
        {"sqlite3", "-readonly", database.string(), "SELECT state, due, size, path FROM files ORDER BY path LIMIT 100000"});
    ratio("vornhale ls (100,000 files)", listed, "sqlite3 -readonly, same rows", selected, 0.5);
    const auto [shownEvents, selectedEvents] = bestInTurns(
        readRounds, {VORNHALE_PROGRAM, "activity", "--limit", std::to_string(eventLimit)},
        {"sqlite3", "-readonly", database.string(),
         "SELECT datetime(time, 'unixepoch', 'localtime'), kind, detail, bytes, path FROM events ORDER BY id DESC "
         "LIMIT " + std::to_string(eventLimit)});
    ratio("vornhale activity --limit 10000", shownEvents, "sqlite3 -readonly, same rows", selectedEvents, 0.5);

    // Up to 50 folders, the new ones with an engine's status each; rclone lists as many remotes.
    config = ConfigStore::load(container / "config.json");
    const AppConfig before = config;
    std::vector<std::string> added;
    for (int i = static_cast<int>(config.rooms.size()); i < statusFolders; ++i) {
        const std::string id = "BENCH-S" + std::to_string(i);
        config.rooms.emplace_back(id, "Folder " + std::to_string(i), MountKind::fskit,
                                  (home / ("Folder " + std::to_string(i))).string(), std::vector<std::string>{storageID});
        const RoomLayout layout(container / "Rooms" / id);
        fs::create_directories(layout.root);
        files::writeFileAtomic(layout.status(), bench::statusOf(id, dateNow(), 200'000'000'000).encode());
        added.push_back(id);
    }
    ConfigStore::save(config, before, container / "config.json");
    const fs::path remotes = root / "rclone.conf";
    {
        std::ofstream out(remotes);
        for (int i = 0; i < statusFolders; ++i)
            out << "[folder" << i << "]\ntype = local\n\n";
    }
    ::setenv("RCLONE_CONFIG", remotes.c_str(), 1);
    const auto [reported, listedRemotes] = bestInTurns(readRounds, {VORNHALE_PROGRAM, "status"}, {"rclone", "listremotes"});
    ::unsetenv("RCLONE_CONFIG");
    ratio("vornhale status (50 folders)", reported, "rclone listremotes (50)", listedRemotes, 1.0);
    config = ConfigStore::load(container / "config.json");
    const AppConfig withAdded = config;
    std::erase_if(config.rooms, [&](const RoomConfig& room) {
        return std::find(added.begin(), added.end(), room.id) != added.end();
    });
    ConfigStore::save(config, withAdded, container / "config.json");
    for (const auto& id : added) fs::remove_all(container / "Rooms" / id);
}

const std::set<std::string_view> rowNames = {"storage", "adopt", "rules", "reports", "fetch", "upload", "rm", "takein"};

} // namespace

int main(int argc, char** argv) {
    std::set<std::string_view> rows;
    for (int i = 2; i < argc; ++i) {
        if (rowNames.count(argv[i]) == 0) {
            std::fprintf(stderr, "There is no row %s; the rows: storage adopt rules reports fetch upload rm takein\n",
                         argv[i]);
            return 2;
        }
        rows.insert(argv[i]);
    }
    const auto runs = [&](std::string_view row) { return rows.empty() || rows.count(row) != 0; };
    const char* tmp = std::getenv("TMPDIR");
    const fs::path root = fs::path(argc > 1 ? argv[1] : tmp ? tmp : "/tmp") / "vornhale-cli-bench";
    fs::remove_all(root);
    const fs::path container = root / "container", home = root / "home", storage = root / "storage";
    for (const auto& p : {container / "Rooms", home, storage}) fs::create_directories(p);
    ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    VornhalePaths::setContainerOverride(container);

    // Storage: the command's test object against rclone's copy and read of the same size.
    const double added = bench::timedCommand(
        {VORNHALE_PROGRAM, "storage", "add", "folder", "Disk", "path=" + storage.string()});
    const AppConfig withStorage = ConfigStore::load(container / "config.json");
    const std::string storageID = withStorage.providers.empty() ? "" : withStorage.providers[0].config.id;
    if (runs("storage")) {
        const double tested = bench::timedCommand({VORNHALE_PROGRAM, "storage", "test", "Disk"});
        {
            std::ofstream object(root / "object.bin", std::ios::binary);
            std::string block(1 << 20, 'x');
            for (int i = 0; i < 8; ++i) object << block;
        }
        const double copied =
            bench::timedCommand({"rclone", "copy", (root / "object.bin").string(), (storage / "rclone").string()});
        const double read = bench::timedCommand({"rclone", "cat", (storage / "rclone" / "object.bin").string()});
        ratio("vornhale storage add folder (8 MiB test)", added, "rclone copy 8 MiB", copied, 0.5);
        ratio("vornhale storage test (8 MiB test)", tested, "rclone copy + cat 8 MiB", copied + read, 0.5);
    }

    if (runs("adopt")) {
        // Keeping: the hand-over and the mount against mv and a bare mount of the same files.
        const fs::path ours = home / "Adopted", theirs = home / "Moved";
        makeFolder(ours);
        makeFolder(theirs);
        const double kept =
            bench::timedCommand({VORNHALE_PROGRAM, "folder", "add", "Adopted", ours.string(), "--adopt"});
        AppConfig config = ConfigStore::load(container / "config.json");
        config.rooms.emplace_back("BENCH-MV", "Moved", MountKind::fskit, theirs.string(),
                                  std::vector<std::string>{storageID});
        ConfigStore::save(config, ConfigStore::load(container / "config.json"), container / "config.json");
        const fs::path room = container / "Rooms" / "BENCH-MV";
        fs::create_directories(room);
        const double moved = bench::timedCommand({"mv", theirs.string(), (room / "tree").string()});
        fs::create_directories(theirs);
        const double mountedBare = bench::timedCommand({VORNHALE_FS_PROGRAM, room.string(), theirs.string()});
        unmount(ours);
        unmount(theirs);
        ratio("vornhale folder add --adopt (100,000 files)", kept, "mv + bare vornhale-fs mount",
              moved < 0 || mountedBare < 0 ? -1 : moved + mountedBare, 0.5);
    }

    if (runs("rules")) {
        // Rules: the counts of every rule against one grouping query over the same rows.
        AppConfig config = ConfigStore::load(container / "config.json");
        config.rooms.emplace_back("BENCH-RULES", "Rules", MountKind::fskit, (home / "Rules").string(),
                                  std::vector<std::string>{storageID});
        ConfigStore::save(config, ConfigStore::load(container / "config.json"), container / "config.json");
        const fs::path database = container / "Rooms" / "BENCH-RULES" / "state.sqlite";
        bench::writeRecords(database, fileCount, [](int i, FileRecord& record) {
            record.path = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i) +
                          (i % 3 == 0 ? ".jpg" : i % 3 == 1 ? ".rs" : ".zip");
            record.size = 1000 + i;
            record.fileClass = i % 3 == 0 ? FileClass::media : i % 3 == 1 ? FileClass::source : FileClass::archive;
        });
        const double listed = bench::timedCommand({VORNHALE_PROGRAM, "rule", "list", "Rules"});
        const double grouped = bench::timedCommand(
            {"sqlite3", "-readonly", database.string(), "SELECT class, count(*), sum(size) FROM files GROUP BY class"});
        ratio("vornhale rule list (100,000 files)", listed, "sqlite3 GROUP BY class", grouped, 0.2);
    }

    if (runs("reports")) measureReports(root, container, home, storageID);

    if (runs("fetch")) {
        // Fetching: the freed file brought back by the volume's engine, asked for by the command.
        const fs::path big = home / "Big";
        makeLargeFile(big / "one.bin", std::int64_t(1) << 30);
        const bool freedBig =
            bench::timedCommand({VORNHALE_PROGRAM, "folder", "add", "Big", big.string(), "--adopt"}) >= 0 &&
            bench::timedCommand({VORNHALE_PROGRAM, "upload", "Big"}) >= 0 &&
            bench::timedCommand({VORNHALE_PROGRAM, "free-all", "Big"}) >= 0;
        const fs::path bigObjects = root / "big-objects.txt";
        const bool listedBig = freedBig && storedObjectList(container, "Big", bigObjects) != 0;
        const double fetched = listedBig ? bench::timedCommand({VORNHALE_PROGRAM, "fetch", "Big"}) : -1;
        const double copiedOut = listedBig ? bench::timedCommand({"rclone", "copy", "--files-from", bigObjects.string(),
                                                                  storage.string(), (root / "fetched-out").string()})
                                           : -1;
        unmount(big);
        ratio("vornhale fetch (freed 1 GiB file)", fetched, "rclone copy of its objects", copiedOut, 0.8);
        fs::remove_all(root / "fetched-out");
    }

    if (runs("upload")) {
        // Uploading: files settled long ago, as a folder kept for its old files holds them; the
        // command asks for them at once and waits until they are uploaded. (Files written just
        // now would wait out their quiet minute, and the command would end after its nudge
        // with nothing uploaded.) Three rounds, each with a folder of its own and fresh files on
        // both sides, who goes first changing each round.
        for (int round = 1; round <= 3; ++round) {
            const std::string name = "Many " + std::to_string(round);
            const fs::path many = home / name, manyAlike = home / (name + " alike"), copiedIn = root / "copied-in";
            makeSmallFiles(many, true);
            makeSmallFiles(manyAlike, true);
            ::sync();
            double uploaded = -1, copied = -1;
            const auto ours = [&] {
                if (bench::timedCommand({VORNHALE_PROGRAM, "folder", "add", name, many.string(), "--adopt"}) >= 0)
                    uploaded = bench::timedCommand({VORNHALE_PROGRAM, "upload", name});
            };
            const auto theirs = [&] {
                copied = bench::timedCommand({"rclone", "copy", manyAlike.string(), copiedIn.string()});
            };
            if (round % 2 == 1) {
                ours();
                theirs();
            } else {
                theirs();
                ours();
            }
            unmount(many);
            const std::string what =
                "vornhale upload (20,000 files of 1-64 KiB, mixed; round " + std::to_string(round) + ")";
            ratio(what.c_str(), uploaded, "rclone copy of the files", copied, 0.6);
            fs::remove_all(copiedIn);
            fs::remove_all(manyAlike);
        }
    }

    if (runs("rm")) {
        // Giving back: the command fetches the freed half, checks every file, puts the tree back
        // and removes the stored objects; the tools copy the stored objects out and move a folder.
        const fs::path giving = home / "Giving", alike = home / "Alike";
        makeSmallFiles(giving);
        makeSmallFiles(alike);
        const bool prepared =
            bench::timedCommand({VORNHALE_PROGRAM, "folder", "add", "Giving", giving.string(), "--adopt"}) >= 0 &&
            bench::timedCommand({VORNHALE_PROGRAM, "upload", "Giving"}) >= 0 &&
            bench::timedCommand({VORNHALE_PROGRAM, "free-all", "Giving", "freed"}) >= 0;
        const fs::path objects = root / "objects.txt";
        const std::size_t objectCount = prepared ? storedObjectList(container, "Giving", objects) : 0;
        if (objectCount != 0) bench::timedCommand({"cp", "-a", storage.string(), (root / "storage-copy").string()});
        const double givenBack = prepared ? bench::timedCommand({VORNHALE_PROGRAM, "folder", "rm", "Giving"}) : -1;
        // Copied out of a copy of the storage, as the command removed the objects from the storage itself.
        const double copiedBack =
            objectCount == 0 ? -1
                             : bench::timedCommand({"rclone", "copy", "--files-from", objects.string(),
                                                    (root / "storage-copy").string(), (root / "copied-back").string()});
        const double movedAlike = bench::timedCommand({"mv", alike.string(), (home / "Alike moved").string()});
        std::printf("(%zu stored objects of the given-back folder)\n", objectCount);
        ratio("vornhale folder rm (20,000 files, half freed)", givenBack, "rclone copy objects + mv",
              copiedBack < 0 || movedAlike < 0 ? -1 : copiedBack + movedAlike, 0.5);
    }

    if (runs("takein")) {
        // Taking in: from the command's start until every file is stored, against rclone's copy
        // of the same files into the storage folder and the flush of what it wrote.
        const char* asked = std::getenv("VORNHALE_BENCH_TAKEIN_FILES");
        const int count = asked ? std::atoi(asked) : fileCount;
        const fs::path taken = home / "Taken", takenAlike = home / "Taken alike";
        const std::int64_t dataBytes = makeOldFolder(taken, count);
        makeOldFolder(takenAlike, count);
        ::sync();
        const auto start = std::chrono::steady_clock::now();
        const bool added = bench::timedCommand({VORNHALE_PROGRAM, "folder", "add", "Taken", taken.string(), "--adopt"}) >= 0;
        const auto synced = added ? waitUntilSynced(container, "Taken", count, std::chrono::seconds(900)) : std::nullopt;
        const double takenIn =
            synced ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1;
        const ProcessIO io = synced ? processIO(synced->pid) : ProcessIO{};
        std::int64_t databaseBytes = 0;
        for (const auto& kept : ConfigStore::load(container / "config.json").rooms)
            if (kept.name == "Taken") {
                std::error_code missing;
                databaseBytes = static_cast<std::int64_t>(
                    fs::file_size(RoomLayout(container / "Rooms" / kept.id).database(), missing));
                if (missing) databaseBytes = 0;
            }
        const double copied = bench::timed([&] {
            if (bench::timedCommand({"rclone", "copy", takenAlike.string(), (storage / "rclone-takein").string()}) >= 0)
                ::sync();
        });
        unmount(taken);
        const std::string what = "vornhale folder add, all synced (" + std::to_string(count) + " files)";
        ratio(what.c_str(), takenIn, "rclone copy + sync", copied, 0.3);
        if (io.known)
            std::printf("  vornhale-fs read %.1f MB (%.1f MB from the disk), wrote %.1f MB (%.1f MB to the disk); "
                        "files %.2f MB, state database %.2f MB: %.1f times (goal at most 10)\n",
                        io.readChars / 1e6, io.readBytes / 1e6, io.writtenChars / 1e6, io.writtenBytes / 1e6,
                        dataBytes / 1e6, databaseBytes / 1e6,
                        static_cast<double>(io.writtenBytes) / static_cast<double>(dataBytes + databaseBytes));
        std::fflush(stdout);
        fs::remove_all(storage / "rclone-takein");
    }

    VornhalePaths::setContainerOverride(std::nullopt);
    // A volume's server may still be ending after its unmount, its files going as this runs.
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::error_code busy;
        fs::remove_all(root, busy);
        if (!busy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return 0;
}
