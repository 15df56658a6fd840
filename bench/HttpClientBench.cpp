// The HTTP client against curl on the same Apache (run under scripts/with-services):
// a PUT of a 1 GiB file, then reads of it back in 32 MiB ranges, 4 at a time, by the
// client and by curl -r processes. Ratios are curl's time over ours: 1 means as fast,
// the goal is at least 0.9. Each side runs twice, taking turns, with the disk's
// write-back settled before each run, and the better run counts; the bytes read back
// are compared with the file in a pass of their own. Files live in a temporary folder
// removed at the end; the stored objects are deleted afterwards.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/BenchClock.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchContent.hpp"
#include "bench/BenchFolder.hpp"
#include "bench/BenchParallel.hpp"
#include "platform/Files.hpp"
#include "storage-http/HTTPClient.hpp"

using namespace vornhale;
namespace fs = std::filesystem;
using vornhale::bench::Clock;
using vornhale::bench::seconds;

namespace {

constexpr std::int64_t fileSize = std::int64_t(1) << 30;
constexpr std::int64_t rangeSize = std::int64_t(32) << 20;
constexpr int atOnce = 4;

bool runCommand(const std::vector<std::string>& argv) { return bench::timedCommand(argv) >= 0; }

HTTPClient::Request request(const std::string& method, const std::string& url) {
    HTTPClient::Request r;
    r.method = method;
    r.url = url;
    return r;
}

template <typename Job> double inParallel(int count, Job job) { return bench::inParallel(atOnce, count, job); }

void line(const char* what, double ours, double curl, double mib) {
    std::printf("%-34s ours %6.2f s (%7.1f MiB/s)   curl %6.2f s (%7.1f MiB/s)   ratio %.2f\n", what, ours, mib / ours,
                curl, mib / curl, curl / ours);
}

int run(const fs::path& folder) {
    const char* base = std::getenv("VORNHALE_APACHE_URL");
    if (!base || !*base) {
        std::fprintf(stderr, "bench_HttpClientBench: no Apache; run it under scripts/with-services\n");
        return 1;
    }
    const fs::path file = folder / "big";
    bench::writeNoiseFile(file, fileSize);
    const std::string stem = std::string(base) + "/dav/bench-" + std::to_string(::getpid());
    const std::string ours = stem + "-ours", theirs = stem + "-curl";
    const double mib = double(fileSize) / (1 << 20);
    const int ranges = static_cast<int>(fileSize / rangeSize);

    HTTPClient client(8);
    double ourPut = 1e9, curlPut = 1e9, ourRead = 1e9, curlRead = 1e9;
    std::atomic<bool> wrong{false};
    for (int round = 0; round < 2; ++round) {
        ::sync();
        auto start = Clock::now();
        auto put = client.send(request("PUT", ours), HTTPClient::Body::file(file));
        ourPut = std::min(ourPut, seconds(start));
        if (put.status != 201 && put.status != 204) {
            std::fprintf(stderr, "PUT answered %d\n", put.status);
            return 1;
        }
        ::sync();
        start = Clock::now();
        if (!runCommand({"curl", "-sS", "-f", "-T", file.string(), theirs})) {
            std::fprintf(stderr, "curl -T failed\n");
            return 1;
        }
        curlPut = std::min(curlPut, seconds(start));
    }
    ::sync();
    const auto rangeHeader = [](int i) {
        std::int64_t from = std::int64_t(i) * rangeSize;
        return std::to_string(from) + "-" + std::to_string(from + rangeSize - 1);
    };
    const auto ourRange = [&](int i) {
        auto r = request("GET", ours);
        r.headers = {{"Range", "bytes=" + rangeHeader(i)}};
        return client.send(r, HTTPClient::Body::none(), rangeSize);
    };
    for (int round = 0; round < 2; ++round) {
        ourRead = std::min(ourRead, inParallel(ranges, [&](int i) {
            auto got = ourRange(i);
            if (got.status != 206 || static_cast<std::int64_t>(got.body.size()) != rangeSize) wrong = true;
        }));
        curlRead = std::min(curlRead, inParallel(ranges, [&](int i) {
            if (!runCommand({"curl", "-sS", "-f", "-r", rangeHeader(i), "-o", "/dev/null", theirs})) wrong = true;
        }));
    }
    auto fd = files::openFile(file, O_RDONLY);
    inParallel(ranges, [&](int i) {
        Bytes expected(static_cast<std::size_t>(rangeSize));
        files::preadFull(fd.get(), expected.data(), expected.size(), std::int64_t(i) * rangeSize);
        if (ourRange(i).body != expected) wrong = true;
    });

    client.send(request("DELETE", ours));
    client.send(request("DELETE", theirs));
    if (wrong) {
        std::fprintf(stderr, "a ranged read came back wrong\n");
        return 1;
    }
    std::printf("1 GiB to Apache on loopback, %d ranges of 32 MiB, %d at once\n", ranges, atOnce);
    line("PUT of the whole file", ourPut, curlPut, mib);
    line("ranged GETs", ourRead, curlRead, mib);
    return 0;
}

} // namespace

int main() { return bench::inBenchFolder({.name = "vornhale-http-bench", .label = "bench_HttpClientBench"}, run); }
