// Pack writing against `zip -r -5` on the same 20,000 small files, and an
// upload of a 1 GiB file to a local-folder storage against `cp` (and against
// `cp` followed by `sync` of the copy, since an upload reaches stable storage
// before it returns). Everything written before is synced ahead of each timed step, so that
// none of them writes out the source or an earlier copy. One run each, in temporary folders
// removed at the end.
// Ratios are the tool's time over ours: above 1 means we are faster.
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/BenchClock.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchContent.hpp"
#include "bench/BenchFolder.hpp"
#include "platform/Files.hpp"
#include "storage/LocalFolderProvider.hpp"
#include "storage/PackZip.hpp"

using namespace vornhale;
namespace fs = std::filesystem;
using vornhale::bench::Clock;
using vornhale::bench::seconds;

namespace {

constexpr int smallFiles = 20000;
constexpr std::size_t packTarget = 8 << 20;
constexpr std::size_t bigFile = std::size_t(1) << 30;

// Runs a command with its output discarded; gives its wall time.
double timed(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
    const double time = bench::timedCommand(argv, cwd);
    if (time < 0) throw Error(argv[0] + " failed");
    return time;
}

// Text-like content, compressible about as source files are.
std::string smallContent(int i) {
    static const char* words[] = {"return", "value", "const", "struct", "folder", "storage", "(key)", "{\n",
                                  "}\n",    "if",    "for",   "auto",   "=",      "+ 1;",    "//",    "size"};
    std::uint32_t state = static_cast<std::uint32_t>(i) * 2654435761u + 1;
    const std::size_t length = 200 + (state % 5800);
    std::string text;
    while (text.size() < length) {
        state = state * 1664525u + 1013904223u;
        text += words[state >> 28];
        text += ' ';
    }
    text.resize(length);
    return text;
}

void packBench(const fs::path& dir) {
    const fs::path source = dir / "src";
    std::vector<std::string> names;
    std::size_t bytes = 0;
    for (int i = 0; i < smallFiles; ++i) {
        const std::string name = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
        const std::string text = smallContent(i);
        bytes += text.size();
        fs::create_directories((source / name).parent_path());
        files::writeFileAtomic(source / name, text, 0644);
        names.push_back(name);
    }

    const double zipTime = timed({"zip", "-q", "-r", "-5", (dir / "all.zip").string(), "."}, source);

    // As the uploader does: read each file, add it, start a new pack near 8 MiB.
    fs::create_directories(dir / "packs");
    const auto start = Clock::now();
    PackZip::Builder builder;
    int packs = 0;
    std::size_t packed = 0;
    auto finish = [&] {
        const Bytes archive = PackZip::endOfCentralDirectory(builder);
        packed += archive.size();
        auto fd = files::openFile(dir / "packs" / (std::to_string(packs++) + ".pack.zip"), O_WRONLY | O_CREAT, 0600);
        files::writeAll(fd.get(), archive.data(), archive.size());
        builder = PackZip::Builder{};
    };
    for (const auto& name : names) {
        const Bytes content = files::readFile(source / name);
        PackZip::archive(builder, name, content, fs::file_time_type::clock::to_sys(fs::last_write_time(source / name)));
        if (builder.local.size() + builder.central.size() >= packTarget) finish();
    }
    if (builder.count > 0) finish();
    const double ourTime = seconds(start);

    const double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("pack writing: %d files, %.1f MiB of content\n", smallFiles, mib);
    std::printf("  PackZip       %7.3f s  %7.1f MiB/s  %d packs, %.1f MiB\n", ourTime, mib / ourTime, packs,
                static_cast<double>(packed) / (1 << 20));
    std::printf("  zip -r -5     %7.3f s  %7.1f MiB/s  one archive, %.1f MiB\n", zipTime, mib / zipTime,
                static_cast<double>(fs::file_size(dir / "all.zip")) / (1 << 20));
    std::printf("  ratio zip/PackZip: %.2f\n", zipTime / ourTime);
}

void uploadBench(const fs::path& dir) {
    const fs::path big = dir / "big.bin";
    bench::writeNoiseFile(big, bigFile);
    ::sync();
    const double cpTime = timed({"cp", big.string(), (dir / "cp-copy").string()});
    fs::remove(dir / "cp-copy");
    ::sync();
    const double cpSyncTime =
        timed({"sh", "-c", "cp \"$0\" \"$1\" && sync \"$1\"", big.string(), (dir / "cp-copy").string()});
    fs::remove(dir / "cp-copy");

    LocalFolderProvider storage(dir / "store", LocalFolderOptions{.createsMissingFolder = true});
    storage.connect();
    ::sync();
    const auto start = Clock::now();
    storage.upload("bench/big.bin", big, static_cast<std::int64_t>(bigFile), nullptr);
    const double ourTime = seconds(start);

    const double mib = static_cast<double>(bigFile) / (1 << 20);
    std::printf("local upload of 1 GiB:\n");
    std::printf("  upload        %7.3f s  %7.1f MiB/s (synced)\n", ourTime, mib / ourTime);
    std::printf("  cp            %7.3f s  %7.1f MiB/s\n", cpTime, mib / cpTime);
    std::printf("  cp && sync    %7.3f s  %7.1f MiB/s\n", cpSyncTime, mib / cpSyncTime);
    std::printf("  ratio cp/upload: %.2f   ratio (cp && sync)/upload: %.2f\n", cpTime / ourTime, cpSyncTime / ourTime);
}

} // namespace

int main() {
    return vornhale::bench::inBenchFolder({"vornhale-localbench", "LocalStorageBench"}, [](const fs::path& dir) {
        packBench(dir);
        uploadBench(dir);
        return 0;
    });
}
