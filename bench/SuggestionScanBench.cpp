// The worth-keeping scan over generated trees, against gdu and du on the same tree in the same
// run: a full scan (300,000 files in 30,000 folders, 8 levels, warm cache) with all workers and a
// gentle one, and the peak memory of a scan over 200,000 folders with the size and write time of
// its progress file. Prints figures; never passes or fails.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchCommand.hpp"
#include "BenchFolder.hpp"
#include "Vornhale/Model/SuggestionScanner.hpp"

namespace fs = std::filesystem;
using namespace vornhale;

namespace {

template <typename F> double seconds(F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Folders breadth first with `fanout` subfolders each, down to `levels`, until `folders` exist;
// `files` small files in each.
void generate(const fs::path& root, int folders, int fanout, int levels, int files) {
    std::deque<std::pair<fs::path, int>> queue = {{root, 0}};
    fs::create_directories(root);
    int made = 0;
    while (!queue.empty() && made < folders) {
        auto [at, depth] = queue.front();
        queue.pop_front();
        if (depth == levels) continue;
        for (int i = 0; i < fanout && made < folders; ++i) {
            const fs::path child = at / ("d" + std::to_string(i));
            fs::create_directory(child);
            for (int f = 0; f < files; ++f) {
                const int fd = ::open((child / ("f" + std::to_string(f))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    if (::write(fd, "x", 1) != 1) std::perror("write");
                    ::close(fd);
                }
            }
            queue.emplace_back(child, depth + 1);
            ++made;
        }
    }
}

// The high-water mark of resident memory, reset through clear_refs and read from the status file.
void resetPeak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

double peakMegabytes() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    double kilobytes = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %lf kB", &kilobytes) == 1) break;
    std::fclose(f);
    return kilobytes / 1024;
}

SuggestionScanner::Outcome scan(const fs::path& root, bool gentle) {
    return SuggestionScanner::scan(root, {}, gentle, std::nullopt, dateNow() + std::chrono::hours(1), dateNow(),
                                   [] { return false; }, nullptr);
}

void speed(const fs::path& base) {
    const fs::path root = base / "speed";
    std::printf("generating 300,000 files in 30,000 folders, 8 levels...\n");
    generate(root, 30000, 4, 8, 10);
    bench::timedCommand({"du", "-s", root.string()}); // warms the cache
    const double full = seconds([&] { scan(root, false); });
    const double gentle = seconds([&] { scan(root, true); });
    const double gdu = bench::timedCommand({"gdu", "-n", "-p", root.string()});
    const double du = bench::timedCommand({"du", "-s", root.string()});
    std::printf("%-36s %8.3f s\n", "scan, all workers", full);
    std::printf("%-36s %8.3f s\n", "scan, gentle (2 workers)", gentle);
    if (gdu > 0)
        std::printf("%-36s %8.3f s   scan runs at %.2f of gdu's speed (goal 0.8 or more)\n", "gdu -n -p", gdu, gdu / full);
    else
        std::printf("gdu is not installed\n");
    std::printf("%-36s %8.3f s   gentle scan runs at %.2f of du's speed (goal 1 or more)\n", "du -s", du, du / gentle);
}

void memory(const fs::path& base) {
    const fs::path root = base / "memory";
    // Every folder at depth 5 or less, so that every one of them stays in the walk's tree.
    std::printf("generating 200,000 folders, 5 levels...\n");
    generate(root, 200000, 12, 5, 1);
    bench::timedCommand({"du", "-s", root.string()});
    const fs::path file = base / "suggestions-progress.plist";
    const pid_t child = ::fork();
    if (child == 0) {
        // A fresh peak for this process, without what it shares with the one that made the tree.
        resetPeak();
        // Stopped at the last check before the end, the snapshot holds nearly the whole tree.
        int asked = 0;
        const auto outcome = SuggestionScanner::scan(root, {}, false, std::nullopt, dateNow() + std::chrono::hours(1),
                                                     dateNow(), [&] { return ++asked == 200000 / 256 - 2; }, nullptr);
        if (!outcome.progress) ::_exit(2);
        std::printf("%-36s %8.1f MB (goal under 100 MB; sanitizer builds weigh more)\n", "peak memory of the scan",
                    peakMegabytes());
        const double written = seconds([&] { outcome.progress->write(file); });
        std::printf("%-36s %8zu nodes, %.1f MB, written in %.3f s\n", "progress file", outcome.progress->nodes.size(),
                    static_cast<double>(fs::file_size(file)) / 1e6, written);
        std::printf("%-36s %8.1f MB\n", "peak memory with the file written", peakMegabytes());
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

} // namespace

int main() {
    return bench::inBenchFolder({"vornhale-scan-bench", "suggestion scan"}, [](const fs::path& base) {
        speed(base);
        memory(base);
        return 0;
    });
}
