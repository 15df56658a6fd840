// Reconcile of a 100,000-file tree against the machine's own `find -printf '%i %s %T@\n'`
// over the same tree in the same run. Prints files per second of the tree host's walk, of a
// first reconcile (every file new to the record), of a reconcile with nothing changed, and
// of find, with the ratios (ours / find; above 1 means faster).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/BenchFolder.hpp"
#include "core/engine/RoomEngine.hpp"
#include "core/tree/TreeHost.hpp"
#include "platform/Files.hpp"
#include "storage/MemorySecretStore.hpp"

using namespace vornhale;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int folders = 1000;
constexpr int filesPerFolder = 100;
constexpr int totalFiles = folders * filesPerFolder;
constexpr int rounds = 3;

template <typename F> double seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void makeTree(const fs::path& tree) {
    for (int d = 0; d < folders; ++d) {
        const fs::path folder = tree / ("dir" + std::to_string(d % 10)) / ("sub" + std::to_string(d));
        files::makeDirectories(folder);
        for (int f = 0; f < filesPerFolder; ++f) {
            const std::string text = "file " + std::to_string(d) + "/" + std::to_string(f) + "\n";
            auto fd = files::openFile(folder / ("f" + std::to_string(f) + ".txt"), O_WRONLY | O_CREAT | O_TRUNC);
            files::writeAll(fd.get(), text.data(), text.size());
        }
    }
}

// Runs find over the tree with its output thrown away; throws when it fails.
void find(const fs::path& tree) {
    std::fflush(stdout); // the child must not print what this process has buffered
    const pid_t pid = ::fork();
    if (pid < 0) throwErrno("fork");
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout)) ::_exit(126);
        ::execlp("find", "find", tree.c_str(), "-printf", "%i %s %T@\n", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Error("find failed");
}

double rate(double s) { return totalFiles / s; }

} // namespace

int main() {
    return vornhale::bench::inBenchFolder({"vornhale-reconcile-bench", "reconcile bench"}, [](const fs::path& root) {
        int rc = 0;
        const RoomLayout layout(root / "Rooms" / "R1");
        std::printf("making %d files in %d folders ...\n", totalFiles, folders);
        makeTree(layout.tree());
        auto host = std::make_shared<TreeHost>(layout.tree());
        auto engine = RoomEngine::create(layout, RoomConfig("R1", "Bench", MountKind::fskit, "/nowhere", {}), {}, false,
                                         host, std::make_shared<MemorySecretStore>());

        find(layout.tree()); // both walk warm caches
        std::int64_t visited = 0;
        const double first = seconds([&] { engine->reconcile(); });
        const auto rows = engine->store().db()->scalar("SELECT COUNT(*) FROM files");
        if (rows != totalFiles) {
            std::fprintf(stderr, "the first reconcile recorded %lld files, not %d\n", static_cast<long long>(rows),
                         totalFiles);
            rc = 1;
        }
        double bestFind = 1e9, bestWalk = 1e9, bestUnchanged = 1e9;
        for (int i = 0; i < rounds; ++i) {
            bestFind = std::min(bestFind, seconds([&] { find(layout.tree()); }));
            bestWalk = std::min(bestWalk, seconds([&] {
                                    host->enumerate([&](std::uint64_t, const std::string&, const HostFile& file) {
                                        visited += file.size > 0;
                                    });
                                }));
            bestUnchanged = std::min(bestUnchanged, seconds([&] { engine->reconcile(); }));
        }
        benchmark::DoNotOptimize(visited);

        std::printf("tree: %d files, best of %d rounds each (first reconcile once)\n", totalFiles, rounds);
        std::printf("find -printf '%%i %%s %%T@\\n'   %10.0f files/s\n", rate(bestFind));
        std::printf("tree host walk               %10.0f files/s   ratio %.3f\n", rate(bestWalk), bestFind / bestWalk);
        std::printf("reconcile, nothing changed   %10.0f files/s   ratio %.3f\n", rate(bestUnchanged),
                    bestFind / bestUnchanged);
        std::printf("reconcile, every file new    %10.0f files/s   ratio %.3f\n", rate(first), bestFind / first);
        return rc;
    });
}
