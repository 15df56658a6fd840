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
#include "platform/Files.hpp"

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

// The high-water mark of resident memory, from the status file.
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

// The scan of the memory tree in a process of its own, so that its peak holds nothing of the
// process that made the tree; stopped at the last check before the end, its snapshot holds
// nearly the whole tree.
int memoryScan(const fs::path& root, const fs::path& file) {
    const double baseline = peakMegabytes();
    int asked = 0;
    const auto outcome = SuggestionScanner::scan(root, {}, false, std::nullopt, dateNow() + std::chrono::hours(1),
                                                 dateNow(), [&] { return ++asked == 200000 / 256 - 2; }, nullptr);
    if (!outcome.progress) return 2;
    std::printf("%-36s %8.1f MB (goal under 100 MB; %.1f MB before it; sanitizer builds weigh more)\n",
                "peak memory of the scan", peakMegabytes(), baseline);
    const double written = seconds([&] { outcome.progress->write(file); });
    std::printf("%-36s %8zu nodes, %.1f MB, written in %.3f s\n", "progress file", outcome.progress->nodes.size(),
                static_cast<double>(fs::file_size(file)) / 1e6, written);
    std::printf("%-36s %8.1f MB\n", "peak memory with the file written", peakMegabytes());
    std::fflush(stdout);
    return 0;
}

// The resumed run's first step, also in a process of its own: reading the file back as the
// resumed run does, from the file mapped. The peak is the resident set's high-water mark,
// which counts the mapping's pages that are in memory as well as the heap, so the file is
// weighed however it is read.
int memoryRead(const fs::path& file) {
    std::optional<SuggestionScanner::Progress> progress;
    const double read = seconds([&] { progress = SuggestionScanner::Progress::readIfPresent(file); });
    const double readPeak = peakMegabytes();
    const double restored = seconds([&] { (void)SuggestionScanner::restore(progress->nodes, progress->waiting); });
    const double fileMegabytes = static_cast<double>(fs::file_size(file)) / (1 << 20);
    std::printf("%-36s %8.3f s (goal 1 s), peak memory %.1f MB = %.2fx the file (goal 2x); restored in %.3f s, peak "
                "memory %.1f MB\n",
                "progress file read back", read, readPeak, readPeak / fileMegabytes, restored, peakMegabytes());
    std::fflush(stdout);
    return 0;
}

void memory(const fs::path& base) {
    const fs::path root = base / "memory";
    // Every folder at depth 5 or less, so that every one of them stays in the walk's tree.
    std::printf("generating 200,000 folders, 5 levels...\n");
    generate(root, 200000, 12, 5, 1);
    bench::timedCommand({"du", "-s", root.string()});
    const fs::path file = base / "suggestions-progress.plist";
    std::fflush(stdout);
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"memory-scan", root.string(), file.string()},
                                                std::vector<std::string>{"memory-read", file.string()}}) {
        const pid_t child = ::fork();
        if (child == 0) {
            std::vector<char*> args = {const_cast<char*>("/proc/self/exe")};
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv("/proc/self/exe", args.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%s failed\n", argv[0].c_str());
    }
}

} // namespace

// "speed" or "memory" runs that part alone; no argument runs both. "memory-scan" and
// "memory-read" are the memory part's own processes.
int main(int argc, char** argv) {
    const std::string part = argc > 1 ? argv[1] : "";
    if (part == "memory-scan" && argc == 4) return memoryScan(argv[2], argv[3]);
    if (part == "memory-read" && argc == 3) return memoryRead(argv[2]);
    return bench::inBenchFolder({"vornhale-scan-bench", "suggestion scan"}, [&](const fs::path& base) {
        if (part.empty() || part == "speed") speed(base);
        if (part.empty() || part == "memory") memory(base);
        return 0;
    });
}
