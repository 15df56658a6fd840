// Hashing throughput of a file against the machine's own sha256sum, on the
// same 1 GiB file in the same run. Prints MiB/s of both and their ratio
// (ours / sha256sum; above 1 means faster).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchContent.hpp"
#include "platform/Files.hpp"
#include "storage/Hashing.hpp"

using namespace vornhale;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t fileSize = std::size_t(1) << 30;
constexpr int rounds = 3;

// Runs sha256sum on the file; gives its digest.
std::string sha256sum(const std::string& path) {
    int out[2];
    if (pipe(out) != 0) throwErrno("pipe");
    pid_t pid = fork();
    if (pid < 0) throwErrno("fork");
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execlp("sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Error("sha256sum failed");
    return text.substr(0, 64);
}

template <typename F> double seconds(F&& f) {
    auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double mibPerSecond(double s) { return double(fileSize) / double(1 << 20) / s; }

} // namespace

int main() {
    char pattern[] = "/tmp/vornhale-hashing-bench-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    close(fd);
    const std::string path = pattern;
    int rc = 0;
    try {
        bench::writeNoiseFile(path, fileSize);
        // Both read the same cached pages; a first pass of each warms the cache and checks agreement.
        const std::string theirs = sha256sum(path);
        const std::string ours = hashing::sha256File(path);
        if (ours != theirs) {
            std::fprintf(stderr, "digests differ: %s vs %s\n", ours.c_str(), theirs.c_str());
            rc = 1;
        }
        double bestTheirs = 1e9, bestOurs = 1e9;
        for (int i = 0; i < rounds; ++i) {
            bestTheirs = std::min(bestTheirs, seconds([&] { benchmark::DoNotOptimize(sha256sum(path)); }));
            bestOurs = std::min(bestOurs, seconds([&] { benchmark::DoNotOptimize(hashing::sha256File(path)); }));
        }
        std::printf("file: 1 GiB, best of %d rounds each\n", rounds);
        std::printf("sha256sum:          %8.1f MiB/s\n", mibPerSecond(bestTheirs));
        std::printf("hashing::sha256File %8.1f MiB/s\n", mibPerSecond(bestOurs));
        std::printf("ratio (ours / sha256sum): %.3f (goal >= 0.95)\n", bestTheirs / bestOurs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hashing bench: %s\n", e.what());
        rc = 1;
    }
    unlink(path.c_str());
    return rc;
}
