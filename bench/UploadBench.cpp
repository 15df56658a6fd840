// Uploads by a folder's engine to a local-folder storage, against the machine's own tools on
// the same disk: one 1 GiB file against `cp` and `rclone copy`, and 20,000 files of 1 to
// 64 KiB (which the engine packs) against `rclone copy`, in files per second. The engine
// runs over the tree host of a real folder; its timing covers deciding, copying to staging,
// hashing, packing, sending (synced), and recording. The tools sync nothing, so each is also
// run followed by `sync`; everything written before is synced ahead of each timed step. One
// run each, in a temporary folder removed at the end. Ratios are the tool's time over ours:
// above 1 means we are faster.
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "bench/BenchClock.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchContent.hpp"
#include "bench/BenchFolder.hpp"
#include "bench/BenchRecords.hpp"
#include "core/engine/RoomEngine.hpp"
#include "core/tree/TreeHost.hpp"
#include "platform/Files.hpp"
#include "storage/MemorySecretStore.hpp"

using namespace vornhale;
namespace fs = std::filesystem;
using vornhale::bench::Clock;
using vornhale::bench::seconds;

namespace {

constexpr int smallFiles = 20000;
constexpr std::size_t bigFile = std::size_t(1) << 30;

// A tool's times from a synced start, as it is and followed by `sync`; negative when it is
// missing or failed.
struct PeerTimes {
    double plain, synced;
};

// Times the tool both ways; `clear` removes what it wrote after each run.
PeerTimes timedPeer(const std::vector<std::string>& argv, const std::function<void()>& clear) {
    std::vector<std::string> thenSync = {"sh", "-c", "\"$@\" && sync", "sh"};
    thenSync.insert(thenSync.end(), argv.begin(), argv.end());
    const auto run = [&](const std::vector<std::string>& command) {
        ::sync();
        const double time = bench::timedCommand(command);
        clear();
        return time;
    };
    return {run(argv), run(thenSync)};
}

std::vector<std::string> rclone(const fs::path& from, const fs::path& to) {
    return {"rclone", "copy", "--config", "/dev/null", from.string(), to.string()};
}

// The rows of a tool against the engine's time: as it is and followed by sync, each with its
// ratio, in the unit `rate` gives for a time.
void peerRows(const char* name, const PeerTimes& times, double ourTime,
              const std::function<std::string(double)>& rate) {
    for (const auto& [label, time] : {std::pair{"", times.plain}, std::pair{" && sync", times.synced}}) {
        const std::string row = std::string(name) + label;
        if (time > 0)
            std::printf("  %-21s %7.3f s  %s   ratio %.2f\n", row.c_str(), time, rate(time).c_str(), time / ourTime);
        else
            std::printf("  %-21s not run (missing or failed)\n", row.c_str());
    }
}

void fill(std::uint64_t& state, void* data, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        for (std::size_t b = 0; b < 8 && i + b < size; ++b) bytes[i + b] = static_cast<std::uint8_t>(state >> (8 * b));
    }
}

// Half random, half text: small files deflate about as documents and sources do.
std::string smallContent(int i) {
    std::uint64_t state = static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ull + 1;
    const std::size_t size = 1024 + static_cast<std::size_t>(state % (63 * 1024 + 1));
    std::string text(size, ' ');
    fill(state, text.data(), size / 2);
    for (std::size_t k = size / 2; k < size; ++k) text[k] = "folder storage value return\n"[k % 28];
    return text;
}

// A kept folder over a real tree, uploading to a local-folder storage.
struct Folder {
    fs::path dir;
    RoomLayout layout;
    RoomConfig room;
    std::shared_ptr<TreeHost> host;
    std::shared_ptr<RoomEngine> engine;

    explicit Folder(const fs::path& base)
        : dir(base), layout(base / "Rooms" / "R1"), room("R1", "Bench", MountKind::fskit, base.string(), {"disk"}) {
        fs::create_directories(layout.tree());
        fs::create_directories(base / "store");
        host = std::make_shared<TreeHost>(layout.tree());
    }

    void start() {
        ProviderConfig config;
        config.id = "disk";
        config.kind = ProviderKind::localFolder;
        config.name = "Disk";
        config.settings = {{"path", (dir / "store").string()}};
        engine = RoomEngine::create(layout, room, {ProviderEntry(config, ProviderBilling::included)}, false, host,
                                    std::make_shared<MemorySecretStore>());
    }

    // Rows as recording leaves them for files last changed an hour ago: due now.
    void recordTree() { bench::recordTree(*engine, layout.tree()); }

    std::size_t synced() { return engine->store().files(FileState::synced).size(); }
};

// Files an hour old, so that none is in its quiet minute.
void ageTree(const fs::path& tree) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& e : fs::recursive_directory_iterator(tree))
        if (e.is_regular_file()) fs::last_write_time(e.path(), old);
}

void bigBench(const fs::path& dir) {
    Folder folder(dir / "big");
    const fs::path file = folder.layout.tree() / "media" / "big.bin";
    fs::create_directories(file.parent_path());
    bench::writeNoiseFile(file, bigFile, 0644);
    ageTree(folder.layout.tree());

    const PeerTimes cp =
        timedPeer({"cp", file.string(), (dir / "cp-copy").string()}, [&] { fs::remove(dir / "cp-copy"); });
    const PeerTimes rcloneTimes =
        timedPeer(rclone(file.parent_path(), dir / "rclone-big"), [&] { fs::remove_all(dir / "rclone-big"); });

    folder.start();
    folder.recordTree();
    ::sync(); // what the tools left unwritten is not the engine's to write
    const auto start = Clock::now();
    folder.engine->uploadDue();
    const double ourTime = seconds(start);
    if (folder.synced() != 1) throw Error("the big file was not uploaded");

    const double mib = static_cast<double>(bigFile) / (1 << 20);
    const auto rate = [mib](double time) { return fmt::format("{:7.1f} MiB/s", mib / time); };
    std::printf("upload of one 1 GiB file (ratios: the tool's time / the engine's):\n");
    std::printf("  %-21s %7.3f s  %s (copied to staging, hashed, sent and synced)\n", "engine", ourTime,
                rate(ourTime).c_str());
    peerRows("cp", cp, ourTime, rate);
    peerRows("rclone copy", rcloneTimes, ourTime, rate);
}

void smallBench(const fs::path& dir) {
    Folder folder(dir / "small");
    std::size_t bytes = 0;
    for (int i = 0; i < smallFiles; ++i) {
        const fs::path path =
            folder.layout.tree() / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt");
        const std::string text = smallContent(i);
        bytes += text.size();
        fs::create_directories(path.parent_path());
        auto fd = files::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        files::writeAll(fd.get(), text.data(), text.size());
    }
    ageTree(folder.layout.tree());

    const PeerTimes rcloneTimes =
        timedPeer(rclone(folder.layout.tree(), dir / "rclone-small"), [&] { fs::remove_all(dir / "rclone-small"); });

    folder.start();
    folder.recordTree();
    ::sync();
    const auto start = Clock::now();
    folder.engine->uploadDue();
    const double ourTime = seconds(start);
    const std::size_t synced = folder.synced();
    std::size_t packs = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "small" / "store"))
        packs += e.path().string().ends_with(".pack.zip");

    const double files = static_cast<double>(smallFiles);
    const auto rate = [files](double time) { return fmt::format("{:8.0f} files/s", files / time); };
    std::printf("upload of %d files of 1 to 64 KiB (%.1f MiB; ratios: the tool's time / the engine's):\n", smallFiles,
                static_cast<double>(bytes) / (1 << 20));
    std::printf("  %-21s %7.3f s  %s (%zu synced, in %zu packs)\n", "engine", ourTime, rate(ourTime).c_str(), synced,
                packs);
    peerRows("rclone copy", rcloneTimes, ourTime, rate);
}

} // namespace

// With an argument "big" or "small" only that part runs.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    return vornhale::bench::inBenchFolder({"vornhale-uploadbench", "UploadBench", "TMPDIR", "/var/tmp"},
                                          [&](const fs::path& dir) {
                                              if (only.empty() || only == "big") bigBench(dir);
                                              if (only.empty() || only == "small") smallBench(dir);
                                              return 0;
                                          });
}
