// The drive storages' HTTP client against curl, both talking to the drive fake
// (tests/storage-drives/fake_drives.py) on loopback: 2,000 small GETs on one client
// against one curl invocation fetching the same URLs over its own kept connection
// (goal: at least 0.8 of curl's rate), then a 1 GiB answer held in memory against
// curl -o /dev/null (goal: at least 0.9). Ratios are curl's time over ours; each side
// runs three times, taking turns, and the best run counts.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchClock.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchFolder.hpp"
#include "storage-drives/HTTPClient.hpp"
#include "support/FakeDrives.hpp"

using namespace vornhale;
namespace fs = std::filesystem;
using vornhale::bench::Clock;
using vornhale::bench::seconds;

namespace {

constexpr int smallCount = 2000;
constexpr std::int64_t bigSize = std::int64_t(1) << 30;

void line(const char* what, double ours, double curl) {
    std::printf("%-36s ours %7.3f s   curl %7.3f s   ratio %.2f\n", what, ours, curl, curl / ours);
}

int run(const fs::path& folder) {
    auto* fake = testing::FakeDrives::shared();
    if (!fake) {
        std::fprintf(stderr, "bench_DriveHttpClientBench: the drive fake did not start (python3?)\n");
        return 1;
    }
    fake->reset();
    const std::string small = fake->origin("content") + "/small";
    const std::string big = fake->origin("content") + "/big";
    fake->cue({{"origin", "content"}, {"path", "/small"}, {"body", std::string(512, 's')}});
    fake->cue({{"origin", "content"}, {"path", "/big"}, {"body_size", bigSize}});

    // curl reads its URLs from a config file: one invocation, one connection.
    const fs::path config = folder / "urls";
    {
        std::ofstream out(config);
        for (int i = 0; i < smallCount; ++i) out << "url = \"" << small << "\"\noutput = \"/dev/null\"\n";
    }

    drives::HTTPClient client;
    double ourSmall = 1e9, curlSmall = 1e9, ourBig = 1e9, curlBig = 1e9;
    bool wrong = false;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < smallCount; ++i)
            if (client.send(drives::HTTPRequest{"GET", small, {}, std::chrono::seconds(60)}).body.size() != 512) wrong = true;
        ourSmall = std::min(ourSmall, seconds(start));
        double curl = bench::timedCommand({"curl", "-sS", "-f", "-K", config.string()});
        if (curl < 0) wrong = true;
        else curlSmall = std::min(curlSmall, curl);

        start = Clock::now();
        auto answer = client.send(drives::HTTPRequest{"GET", big, {}, std::chrono::seconds(60)}, std::nullopt,
                                  drives::RedirectPolicy::follow, bigSize);
        ourBig = std::min(ourBig, seconds(start));
        if (static_cast<std::int64_t>(answer.body.size()) != bigSize) wrong = true;
        curl = bench::timedCommand({"curl", "-sS", "-f", "-o", "/dev/null", big});
        if (curl < 0) wrong = true;
        else curlBig = std::min(curlBig, curl);
    }
    if (wrong) {
        std::fprintf(stderr, "an answer came back wrong, or curl failed\n");
        return 1;
    }
    std::printf("drive HTTP client against curl, on the drive fake over loopback\n");
    line("2,000 small GETs (512 bytes)", ourSmall, curlSmall);
    line("one 1 GiB answer", ourBig, curlBig);
    return 0;
}

} // namespace

int main() { return bench::inBenchFolder({.name = "vornhale-drive-http-bench", .label = "bench_DriveHttpClientBench"}, run); }
