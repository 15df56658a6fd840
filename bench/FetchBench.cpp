// Fetching from a local-folder storage: a freed 1 GiB file fetched whole against `cp` of
// the same object, and the time until the first 4 KiB of a ranged read of a freed 1 GiB
// file are present. Prints seconds, MiB/s and the ratio (cp / ours; above 1 means faster).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/BenchContent.hpp"
#include "bench/BenchFolder.hpp"
#include "core/engine/RoomEngine.hpp"
#include "platform/Files.hpp"
#include "storage/Hashing.hpp"
#include "storage/MemorySecretStore.hpp"

using namespace vornhale;
using Clock = std::chrono::steady_clock;

namespace {

// The cast comes before the shift so the arithmetic is 64-bit throughout. The result is
// 1,073,741,824 bytes, which the MiB/s figures below turn into 1024 MiB.
constexpr std::int64_t fileSize = std::int64_t(1) << 30;
// Counts both the scored passes of the whole fetch and the files made for the ranged reads.
constexpr int rounds = 3;

// Freed files as sparse placeholders in a folder on disk, as a tree keeps them.
class DiskHost : public RoomHost {
public:
    explicit DiskHost(fs::path root) : root_(std::move(root)) {}

    // Growing an empty file with ftruncate gives it its full length without writing data, so it
    // takes almost no blocks where the file system supports holes. Ids start at 1 and stay unique
    // because names_ never loses an entry.
    std::uint64_t addFreed(const std::string& name, std::int64_t size) {
        const fs::path path = root_ / name;
        auto fd = files::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::ftruncate(fd.get(), size) != 0) throwErrno("ftruncate");
        std::lock_guard guard(lock_);
        const std::uint64_t id = names_.size() + 1;
        names_[id] = name;
        return id;
    }

    // The size is the apparent length, while allocated counts the 512-byte blocks really held, so
    // an untouched placeholder reports 1 GiB beside almost nothing allocated. An id that was never
    // added gives nullopt as long as the folder has no file called "missing".
    std::optional<HostFile> stat(std::uint64_t id) override {
        struct stat st {};
        if (::stat(file(id).c_str(), &st) != 0) return std::nullopt;
        return HostFile{.size = st.st_size,
                        .mtime = st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec,
                        .ctime = st.st_ctim.tv_sec * 1'000'000'000ll + st.st_ctim.tv_nsec,
                        .allocated = st.st_blocks * 512};
    }
    std::optional<std::string> path(std::uint64_t id) override {
        std::lock_guard guard(lock_);
        auto it = names_.find(id);
        if (it == names_.end()) return std::nullopt;
        return it->second;
    }
    HostFile snapshot(std::uint64_t, const std::filesystem::path&) override { throw PosixError("snapshot", ENOTSUP); }
    std::pair<Bytes, HostFile> read(std::uint64_t id) override { return {files::readFile(file(id)), *stat(id)}; }
    Bytes header(std::uint64_t, std::size_t) override { return {}; }
    bool free(std::uint64_t, const HostFile&, const std::string&) override { return false; }
    // Opens without O_TRUNC, so ranges restored earlier survive. pwrite may take fewer bytes than
    // asked, hence the loop: if 1000 bytes go in at offset 4096, the next write starts at 5096.
    // Each call has its own descriptor and explicit offsets, so no file position is shared.
    void restore(std::uint64_t id, const Bytes& data, std::int64_t offset) override {
        auto fd = files::openFile(file(id), O_WRONLY, 0);
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::pwrite(fd.get(), data.data() + done, data.size() - done,
                                       static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
            if (n < 0) throwErrno("pwrite");
            done += static_cast<std::size_t>(n);
        }
    }
    // Writing the content moved the modification time, so it is set back here. The access time is
    // left alone, and the nanoseconds are split: 1,500,000,000 becomes 1 s and 500,000,000 ns.
    void finishRestoring(std::uint64_t id, std::int64_t mtime) override {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {mtime / 1'000'000'000, mtime % 1'000'000'000}};
        ::utimensat(AT_FDCWD, file(id).c_str(), times, 0);
    }
    void enumerate(const Visitor&) override {}
    DiskSpace diskSpace() override { return {}; }

private:
    // Takes lock_ through path(), and std::mutex is not recursive, so a caller must not already
    // hold it.
    fs::path file(std::uint64_t id) { return root_ / path(id).value_or("missing"); }

    fs::path root_;
    std::mutex lock_;
    // Guarded by lock_; names are relative to root_.
    std::map<std::uint64_t, std::string> names_;
};

template <typename F> double seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds one stored object and several freed files that all refer to it by hash, then measures the
// whole fetch before the ranged reads. The records must be in the store before the engine is
// created on it.
void run(const fs::path& dir) {
    const fs::path storage = dir / "storage";
    const fs::path object = storage / "R1" / "big.bin";
    fs::create_directories(object.parent_path());
    fs::create_directories(dir / "tree");
    bench::writeNoiseFile(object, fileSize);
    const std::string hash = hashing::digestFile(object);

    RoomLayout layout(dir / "Rooms" / "R1");
    fs::create_directories(layout.root);
    auto store = std::make_shared<RoomStore>(layout.database(), false);
    // The path is relative to the storage folder, and "disk" has to match the provider's id and
    // the room's list below.
    store->save(BlobRecord{hash, fileSize, "disk", "R1/big.bin", std::nullopt, 0, std::nullopt}, 1);
    auto host = std::make_shared<DiskHost>(dir / "tree");
    std::vector<std::uint64_t> ranged;
    const std::uint64_t whole = host->addFreed("whole.bin", fileSize);
    // Each timed range needs a file of its own, since a file already read has its first bytes
    // present.
    for (int i = 0; i < rounds; ++i) ranged.push_back(host->addFreed("ranged-" + std::to_string(i) + ".bin", fileSize));
    // Takes the path from the host, so record and placeholder agree on it; the id must come from
    // addFreed.
    auto record = [&](std::uint64_t id) {
        FileRecord row;
        row.id = id;
        row.path = *host->path(id);
        row.size = fileSize;
        row.state = FileState::evicted;
        row.blob = hash;
        store->save(row);
    };
    record(whole);
    for (auto id : ranged) record(id);

    ProviderConfig config;
    config.id = "disk";
    config.kind = ProviderKind::localFolder;
    config.name = "Disk";
    config.settings = {{"path", storage.string()}};
    RoomConfig room{"R1", "Bench", MountKind::fskit, dir.string(), {"disk"}};
    auto engine = RoomEngine::create(layout, room, {ProviderEntry(config, ProviderBilling::included, std::nullopt)},
                                     false, host, std::make_shared<MemorySecretStore>(), {}, store);

    // Both read the object from the page cache: a first pass of each warms it.
    const fs::path copied = dir / "copied.bin";
    // Lies outside the tree, so the same freed file can be fetched again in each pass.
    const fs::path fetched = dir / "fetched.bin";
    const std::string cp = "cp " + object.string() + " " + copied.string();
    double bestCp = 1e9, bestOurs = 1e9;
    // Runs four passes for three scored ones; pass 0 is dropped. cp and the fetch alternate, so
    // both meet similar machine conditions.
    for (int i = 0; i <= rounds; ++i) {
        const double c = seconds([&] {
            if (std::system(cp.c_str()) != 0) throw Error("cp failed");
        });
        const double o = seconds([&] { engine->fetchContent(whole, fetched); });
        if (i == 0) continue;
        bestCp = std::min(bestCp, c);
        bestOurs = std::min(bestOurs, o);
    }
    // The variable may share the namespace's name, because a name before :: is looked up only
    // among namespaces, types and templates.
    const double hashing = seconds([&] { hashing::digestFile(fetched); });
    const double mib = double(fileSize) / double(1 << 20);
    std::printf("whole fetch of a freed 1 GiB file, best of %d rounds (fetch includes its SHA-256 check)\n", rounds);
    std::printf("cp:            %7.3f s  %8.1f MiB/s\n", bestCp, mib / bestCp);
    std::printf("fetchContent:  %7.3f s  %8.1f MiB/s\n", bestOurs, mib / bestOurs);
    // For example, 0.6 s for cp against 0.8 s here prints 0.750, meaning the fetch is slower.
    std::printf("ratio (cp / fetchContent): %.3f\n", bestCp / bestOurs);
    std::printf("the check alone (SHA-256 of the fetched file): %.3f s\n", hashing);

    double first = 1e9, worst = 0;
    for (const auto id : ranged) {
        const double t = seconds([&] { engine->ensurePresent(id, 0, 4096); });
        // Holds the smallest time, not that of the first file: 3, 2 and 4 ms give best 2 and worst
        // 4.
        first = std::min(first, t);
        worst = std::max(worst, t);
        // The read-ahead goes on by itself; let it end before the next file.
        while (!engine->hotState().fetches.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("ranged read of a freed 1 GiB file, first 4 KiB present after: best %.2f ms, worst %.2f ms\n",
                first * 1000, worst * 1000);
    // Drops this function's hold on the engine while the host, the store and the folder still
    // exist.
    engine.reset();
}

} // namespace

int main() {
    return vornhale::bench::inBenchFolder({"vornhale-fetch-bench", "fetch bench", "VORNHALE_BENCH_DIR", "/var/tmp"},
                                          [](const fs::path& dir) {
                                              // The figures never affect the exit code; a failing
                                              // cp or system call leaves by exception instead.
                                              run(dir);
                                              return 0;
                                          });
}
