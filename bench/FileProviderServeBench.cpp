// A kept folder served end to end by the built vornhale-fileprovider over a local-folder
// storage, against rclone on the same disk, in one run:
//  - opening and reading a freed 1 GiB file through the view (its content fetched from the
//    storage) against `rclone copy` of its stored objects out of the storage folder (goal: a
//    ratio of at least 0.7);
//  - 10,000 4 KiB files written into the view with `cp -r` until the engine has uploaded each,
//    against `rclone copy` of the same files into the storage folder (goal: at least 0.3);
//  - `cp -r` of 10,000 4 KiB files into the view until cp returns and every file reads back
//    the same, against the same into a folder on the same disk (goal: a ratio of at least
//    0.1) and through the volume vornhale-fs serves for a folder (printed beside).
// A ratio is the other's time over ours. Each is measured `rounds` times; every round is printed.
// Needs root, /dev/fuse, rclone and the keyring of scripts/with-services.
//
//   bench_FileProviderServeBench [rounds] [writes]     (default 3; works in $TMPDIR or /var/tmp;
//                                                       "writes" measures the cp -r row alone)

#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommand.hpp"
#include "BenchFolder.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomCommand.hpp"
#include "fp/DomainRegistry.hpp"
#include "fp/HostControl.hpp"
#include "fp/System.hpp"
#include "platform/Files.hpp"

#if !defined(VORNHALE_FP_PROGRAM) || !defined(VORNHALE_FS_PROGRAM)
#error "the benchmark is told where vornhale-fileprovider and vornhale-fs are built"
#endif

namespace {

namespace fs = std::filesystem;
using namespace vornhale;
using namespace std::chrono_literals;

constexpr std::size_t bigSize = std::size_t{1} << 30;
constexpr int smallFiles = 10000;
constexpr std::size_t smallSize = 4096;
constexpr const char* room = "R1";
// Served by vornhale-fs as a plain folder: no room of the configuration names it.
constexpr const char* volumeRoom = "FSKIT";
constexpr const char* datalessAttribute = "user.vornhale.dataless";

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw Error("failed: " + command);
}

// The first line the command prints, trailing newline dropped.
std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
        ::pclose(pipe);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void writeNoise(const fs::path& path, std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(std::min<std::size_t>(1 << 17, (size + 7) / 8));
    auto fd = files::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t done = 0; done < size;) {
        for (auto& word : block) word = random();
        const auto bytes = std::min(size - done, block.size() * sizeof(std::uint64_t));
        files::writeAll(fd.get(), block.data(), bytes);
        done += bytes;
    }
}

template <typename Condition> void waitFor(std::chrono::seconds limit, const std::string& what, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) throw Error(what + " did not happen in time");
        std::this_thread::sleep_for(20ms);
    }
}

class Served {
public:
    explicit Served(const fs::path& dir) : dir_(dir) {
        ::setenv("VORNHALE_CONTAINER", (dir / "container").c_str(), 1);
        ::setenv("HOME", (dir / "home").c_str(), 1);
        fs::create_directories(dir / "home");
        fs::create_directories(store());
        fp::System::setRoots(dir / "container" / "FileProvider", dir / "home" / "CloudStorage");
        VornhalePaths::createContainer();
        ProviderConfig disk;
        disk.id = "disk";
        disk.kind = ProviderKind::localFolder;
        disk.name = "Disk";
        disk.settings["path"] = store().string();
        AppConfig config;
        config.providers.push_back(ProviderEntry(disk, ProviderBilling::included));
        config.rooms.push_back(RoomConfig(room, "Docs", MountKind::fileProvider, "", {"disk"}));
        fs::create_directories(kept());
        ConfigStore::save(config, VornhalePaths::configURL());
        fp::DomainRegistry::write({room, "Docs", true, fp::DomainRegistry::chooseVisibleFolder("Docs", room), 1});

        // The host answers once its view is mounted and stays in the background.
        shell(quoted(VORNHALE_FP_PROGRAM) + " --domain " + room + " >>" + quoted(dir / "host.log") + " 2>&1");
        const auto answer = fp::HostControl::tryCall(room, {{"call", "present"}});
        if (!answer) throw Error("the host does not answer");
        pid_ = (*answer)["pid"].get<pid_t>();
    }
    ~Served() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 1000 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
            if (::kill(pid_, 0) == 0) ::kill(pid_, SIGKILL);
        }
        if (fs::exists(view())) std::system(("fusermount3 -u -z " + quoted(view()) + " 2>/dev/null").c_str());
    }

    fs::path view() const { return dir_ / "home" / "CloudStorage" / "Vornhale-Docs"; }
    fs::path store() const { return dir_ / "store"; }
    fs::path kept() const { return dir_ / "kept"; }
    RoomLayout layout() const { return RoomLayout(VornhalePaths::roomURL(room)); }

    // How many of the engine's rows whose path begins with the prefix are in the state.
    int rows(const std::string& prefix, int state) const {
        const auto text = output("sqlite3 -readonly " + quoted(layout().database()) +
                                 " \"SELECT count(*) FROM files WHERE state = " + std::to_string(state) +
                                 " AND substr(path, 1, " + std::to_string(prefix.size()) + ") = '" + prefix +
                                 "'\" 2>/dev/null");
        return text.empty() ? 0 : std::atoi(text.c_str());
    }
    void send(RoomCommand command) const { command.send(layout(), room); }
    // Asks for uploads until `count` rows under the prefix are synced.
    void uploadUntil(const std::string& prefix, int count, std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto asked = std::chrono::steady_clock::time_point{};
        while (rows(prefix, 1) < count) {
            if (std::chrono::steady_clock::now() > deadline) throw Error("the uploads of " + prefix + " did not end");
            if (std::chrono::steady_clock::now() - asked > 1s) {
                send(RoomCommand(RoomCommand::Operation::uploadNow, ""));
                asked = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    void freeAll(const fs::path& file) const {
        send(RoomCommand(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail)));
        waitFor(300s, "freeing " + file.string(),
                [&] { return ::getxattr(file.c_str(), datalessAttribute, nullptr, 0) >= 0; });
    }

private:
    fs::path dir_;
    pid_t pid_ = 0;
};

struct Figures {
    std::vector<double> ratios;

    // Prints the round at once (a full disk may end the run) and keeps its ratio.
    void round(const char* what, double ours, double theirs, const char* note = "") {
        ratios.push_back(theirs / ours);
        std::printf("  %-44s round %zu: ours %.3f s%s, rclone %.3f s, ratio %.2f\n", what, ratios.size(), ours, note,
                    theirs, ratios.back());
        std::fflush(stdout);
    }
    void report(const char* what, double goal) {
        std::sort(ratios.begin(), ratios.end());
        std::printf("%-46s ratio %.2f (%.2f to %.2f over %zu rounds; goal >= %.1f)\n", what, ratios[ratios.size() / 2],
                    ratios.front(), ratios.back(), ratios.size(), goal);
        std::fflush(stdout);
    }
};

// Until cp returns and each copied file reads back as the source.
double copyAndReadBack(const fs::path& source, const fs::path& into) {
    return bench::timed([&] {
        shell("cp -r " + quoted(source) + " " + quoted(into));
        shell("diff -r -q " + quoted(source) + " " + quoted(into) + " >/dev/null");
    });
}

// cp -r of the small files into the view, against a folder on the same disk and vornhale-fs's
// volume of a folder, each round into new folders.
void copyRow(const Served& served, const fs::path& dir, const fs::path& small, int rounds) {
    const auto resource = VornhalePaths::roomURL(volumeRoom);
    fs::create_directories(resource);
    shell(quoted(VORNHALE_FS_PROGRAM) + " " + quoted(resource) + " " + quoted(served.kept()));
    Figures direct, volume;
    for (int round = 0; round < rounds; ++round) {
        const auto name = "copied" + std::to_string(round);
        const double ours = copyAndReadBack(small, served.view() / name);
        const double plain = copyAndReadBack(small, dir / name);
        const double kept = copyAndReadBack(small, served.kept() / name);
        fs::remove_all(dir / name);
        direct.ratios.push_back(plain / ours);
        volume.ratios.push_back(kept / ours);
        std::printf("  cp -r of 10,000 4 KiB files round %d: view %.3f s, direct %.3f s (ratio %.3f), "
                    "fskit volume %.3f s (ratio %.3f)\n",
                    round + 1, ours, plain, direct.ratios.back(), kept, volume.ratios.back());
        std::fflush(stdout);
    }
    std::system(("fusermount3 -u " + quoted(served.kept()) + " 2>/dev/null").c_str());
    direct.report("cp -r of 10,000 4 KiB files, against direct", 0.1);
    volume.report("cp -r of 10,000 4 KiB files, against fskit", 0.1);
}

int run(const fs::path& dir, int rounds, bool writesOnly) {
    Served served(dir);
    const auto view = served.view();
    const auto small = dir / "small";
    fs::create_directories(small);
    for (int i = 0; i < smallFiles; ++i) writeNoise(small / ("s" + std::to_string(i)), smallSize, 7 + i);
    copyRow(served, dir, small, rounds);

    // The big file: written through the view, uploaded, then freed before every round.
    writeNoise(view / "big.bin", bigSize, 1);
    served.uploadUntil("big.bin", 1, 1800s);
    if (writesOnly) return 0;
    Figures reading;
    for (int round = 0; round < rounds; ++round) {
        served.freeAll(view / "big.bin");
        const auto out = dir / "out";
        const double ours = bench::timed([&] { shell("cat " + quoted(view / "big.bin") + " > /dev/null"); });
        const double theirs = bench::timed([&] { shell("rclone copy -q " + quoted(served.store()) + " " + quoted(out)); });
        fs::remove_all(out);
        reading.round("opening and reading a freed 1 GiB file", ours, theirs);
    }
    reading.report("opening and reading a freed 1 GiB file", 0.7);

    // The small files: each round into a folder of its own, against rclone into the storage folder.
    // A new file uploads only once it has been left alone for the engine's quiet time, so the
    // figure is printed whole and without that wait after the last write.
    Figures writing, working;
    for (int round = 0; round < rounds; ++round) {
        const auto name = "small" + std::to_string(round);
        double written = 0;
        const double ours = bench::timed([&] {
            written = bench::timed([&] { shell("cp -r " + quoted(small) + " " + quoted(view / name)); });
            served.uploadUntil(name + "/", smallFiles, 1800s);
        });
        const auto into = served.store() / ("rclone-" + name);
        const double theirs = bench::timed([&] { shell("rclone copy -q " + quoted(small) + " " + quoted(into)); });
        fs::remove_all(into);
        char note[64];
        std::snprintf(note, sizeof note, " (cp %.3f s)", written);
        writing.round("10,000 4 KiB files written until uploaded", ours, theirs, note);
        working.round("the same less the quiet time", ours - PolicyEvaluator::quiet, theirs);
    }
    writing.report("10,000 4 KiB files written until uploaded", 0.3);
    working.report("the same less the quiet time", 0.3);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const bool writesOnly = argc > 2 && std::string(argv[2]) == "writes";
    return bench::inBenchFolder({"vornhale-fpserve-bench", "file provider serve bench", "TMPDIR", "/var/tmp"},
                                [&](const fs::path& dir) { return run(dir, rounds, writesOnly); });
}
