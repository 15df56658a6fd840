// Hashing throughput of a file against OpenSSL on the same 1 GiB file in the same run:
// `openssl dgst -sha256` as a tool, and OpenSSL's EVP SHA-256 fed by plain 1 MiB reads of
// the file in this process, the limit for hashing a cached file. The three take turns over
// three rounds and the best of each counts. Prints MiB/s of each and the ratios (ours / the
// other; above 1 means faster). Works in a fresh folder in $TMPDIR (or /tmp).
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include "bench/BenchCommand.hpp"
#include "bench/BenchContent.hpp"
#include "bench/BenchFolder.hpp"
#include "bench/BenchRate.hpp"
#include "platform/Files.hpp"
#include "storage/Hashing.hpp"

using namespace vornhale;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t fileSize = std::size_t(1) << 30;
constexpr std::size_t readSize = std::size_t(1) << 20;
constexpr int rounds = 3;

// Runs `openssl dgst -sha256 -r` on the file; gives its digest.
std::string opensslDigest(const fs::path& path) {
    int out[2];
    if (pipe(out) != 0) throwErrno("pipe");
    pid_t pid = fork();
    if (pid < 0) throwErrno("fork");
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execlp("openssl", "openssl", "dgst", "-sha256", "-r", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Error("openssl dgst failed");
    return text.substr(0, 64);
}

// EVP SHA-256 over plain reads of the file, nothing else between them.
std::string evpDigest(const fs::path& path) {
    auto fd = files::openFile(path, O_RDONLY);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw Error("EVP init failed");
    std::vector<std::uint8_t> buffer(readSize);
    for (ssize_t n; (n = ::read(fd.get(), buffer.data(), buffer.size())) != 0;) {
        if (n < 0) throwErrno("read");
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hashing::hex({digest, length});
}

double mibPerSecond(double s) { return double(fileSize) / double(1 << 20) / s; }

int run(const fs::path& dir) {
    const fs::path path = dir / "content";
    bench::writeNoiseFile(path, fileSize);
    // All read the same cached pages; a first pass of each warms the cache and checks agreement.
    const std::string ours = hashing::sha256File(path), tool = opensslDigest(path), evp = evpDigest(path);
    if (ours != tool || ours != evp) {
        std::fprintf(stderr, "digests differ: ours %s, openssl dgst %s, EVP %s\n", ours.c_str(), tool.c_str(),
                     evp.c_str());
        return 1;
    }
    const auto best = bench::bestTimesInTurns(
        rounds, {[&] { return bench::timed([&] { benchmark::DoNotOptimize(hashing::sha256File(path)); }); },
                 [&] { return bench::timed([&] { benchmark::DoNotOptimize(opensslDigest(path)); }); },
                 [&] { return bench::timed([&] { benchmark::DoNotOptimize(evpDigest(path)); }); }});
    std::printf("file: 1 GiB, best of %d rounds each, taking turns\n", rounds);
    std::printf("hashing::sha256File       %8.1f MiB/s\n", mibPerSecond(best[0]));
    std::printf("openssl dgst -sha256      %8.1f MiB/s\n", mibPerSecond(best[1]));
    std::printf("EVP over 1 MiB reads      %8.1f MiB/s\n", mibPerSecond(best[2]));
    std::printf("ratio (ours / openssl dgst): %.3f (goal >= 0.95)\n", best[1] / best[0]);
    std::printf("ratio (ours / EVP):          %.3f\n", best[2] / best[0]);
    return 0;
}

} // namespace

int main() { return bench::inBenchFolder({.name = "vornhale-hashing-bench", .label = "hashing bench"}, run); }
