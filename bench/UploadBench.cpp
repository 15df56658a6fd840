// Uploads by a folder's engine to a local-folder storage, against the machine's own tools on
// the same disk: one 1 GiB file against `cp` and `rclone copy`, and 20,000 files of 1 to
// 64 KiB (which the engine packs) against `rclone copy`, in files per second. The engine
// runs over the tree host of a real folder; its timing covers deciding, copying to staging,
// hashing, packing, sending (synced), and recording. One run each, in a temporary folder
// removed at the end. Ratios are the tool's time over ours: above 1 means we are faster.
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
using Clock = std::chrono::steady_clock;

namespace {

constexpr int smallFiles = 20000;
constexpr std::size_t bigFile = std::size_t(1) << 30;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double timed(const std::vector<std::string>& argv) { return bench::timedCommand(argv); }

std::vector<std::string> rclone(const fs::path& from, const fs::path& to) {
    return {"rclone", "copy", "--config", "/dev/null", from.string(), to.string()};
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

    ::sync();
    const double cpTime = timed({"cp", file.string(), (dir / "cp-copy").string()});
    fs::remove(dir / "cp-copy");
    ::sync();
    const double rcloneTime = timed(rclone(file.parent_path(), dir / "rclone-big"));
    fs::remove_all(dir / "rclone-big");

    folder.start();
    folder.recordTree();
    ::sync(); // what the tools left unwritten is not the engine's to write
    const auto start = Clock::now();
    folder.engine->uploadDue();
    const double ourTime = seconds(start);
    if (folder.synced() != 1) throw Error("the big file was not uploaded");

    const double mib = static_cast<double>(bigFile) / (1 << 20);
    std::printf("upload of one 1 GiB file:\n");
    std::printf("  engine        %7.3f s  %7.1f MiB/s (copied to staging, hashed, sent and synced)\n", ourTime,
                mib / ourTime);
    std::printf("  cp            %7.3f s  %7.1f MiB/s\n", cpTime, mib / cpTime);
    if (rcloneTime > 0)
        std::printf("  rclone copy   %7.3f s  %7.1f MiB/s\n", rcloneTime, mib / rcloneTime);
    else
        std::printf("  rclone copy   not run (rclone missing or failed)\n");
    std::printf("  ratio cp/engine: %.2f", cpTime / ourTime);
    if (rcloneTime > 0) std::printf("   ratio rclone/engine: %.2f", rcloneTime / ourTime);
    std::printf("\n");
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

    ::sync();
    const double rcloneTime = timed(rclone(folder.layout.tree(), dir / "rclone-small"));
    fs::remove_all(dir / "rclone-small");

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
    std::printf("upload of %d files of 1 to 64 KiB (%.1f MiB):\n", smallFiles, static_cast<double>(bytes) / (1 << 20));
    std::printf("  engine        %7.3f s  %8.0f files/s (%zu synced, in %zu packs)\n", ourTime, files / ourTime, synced,
                packs);
    if (rcloneTime > 0) {
        std::printf("  rclone copy   %7.3f s  %8.0f files/s\n", rcloneTime, files / rcloneTime);
        std::printf("  ratio rclone/engine: %.2f\n", rcloneTime / ourTime);
    } else {
        std::printf("  rclone copy   not run (rclone missing or failed)\n");
    }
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
