// The S3 storage against awscli on the same s3rver (run under scripts/with-services): a
// 1 GiB file up (multipart) and down (32 MiB ranges, 4 at once) against aws s3 cp with
// 32 MiB chunks 4 at once; 2,000 objects of 1 to 64 KiB up and down, 6 at once, against
// aws s3 cp --recursive with 6 requests at once; and the listing and batch deletion of
// those against aws s3 ls and rm --recursive. Ratios are awscli's time over ours: 1 means
// as fast, the goal is at least 0.8 each. Each side runs twice, taking turns, and the
// better run counts; what came back is compared with the files in passes of their own. The
// big file comes down into a file on each side: ours writes each range at its place. The
// peak memory of the big upload on each side (this process's own, and aws's) and of the
// whole run are printed. Files live in a temporary folder removed at the end; the stored
// objects are deleted afterwards.
// s3rver keeps every part and the assembled object on disk, and each side stores its own
// copy: a run needs about 6 GiB of scratch space.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "bench/BenchClock.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchContent.hpp"
#include "bench/BenchFolder.hpp"
#include "bench/BenchMemory.hpp"
#include "bench/BenchParallel.hpp"
#include "platform/Files.hpp"
#include "storage-http/S3Provider.hpp"
#include "storage/MemorySecretStore.hpp"

using namespace vornhale;
namespace fs = std::filesystem;
using vornhale::bench::Clock;
using vornhale::bench::seconds;
using vornhale::bench::env;

namespace {

constexpr std::int64_t bigSize = std::int64_t(1) << 30;
constexpr std::int64_t rangeSize = std::int64_t(32) << 20;
constexpr int smallFiles = 2000;

void line(const char* what, double ours, double aws, double mib) {
    if (mib > 0)
        std::printf("%-32s ours %6.2f s (%7.1f MiB/s)   aws %6.2f s (%7.1f MiB/s)   ratio %.2f (goal >= 0.8)\n", what,
                    ours, mib / ours, aws, mib / aws, aws / ours);
    else
        std::printf("%-32s ours %6.2f s                   aws %6.2f s                   ratio %.2f (goal >= 0.8)\n",
                    what, ours, aws, aws / ours);
}

struct Aws {
    std::string endpoint, bucket, accessKey, secretKey;
    fs::path config;
    // The awscli of Debian; the one on PATH may be another copy.
    double run(std::vector<std::string> arguments, rusage* usage = nullptr) const {
        ::setenv("AWS_ACCESS_KEY_ID", accessKey.c_str(), 1);
        ::setenv("AWS_SECRET_ACCESS_KEY", secretKey.c_str(), 1);
        ::setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
        ::setenv("AWS_CONFIG_FILE", config.c_str(), 1);
        arguments.insert(arguments.begin(), {"/usr/bin/aws", "--endpoint-url", endpoint});
        return bench::timedCommand(arguments, {}, usage);
    }
    std::string url(const std::string& key) const { return "s3://" + bucket + "/" + key; }
};

int run(const fs::path& folder) {
    // s3rver itself, not the signature gate the tests go through: both sides are measured
    // against the emulator alone.
    const std::string direct = env("VORNHALE_S3_DIRECT_URL");
    Aws aws{direct.empty() ? env("VORNHALE_S3_URL") : direct, env("VORNHALE_S3_BUCKET"), env("VORNHALE_S3_ACCESS_KEY"),
            env("VORNHALE_S3_SECRET_KEY"), folder / "aws-config"};
    if (aws.endpoint.empty() || aws.bucket.empty()) {
        std::fprintf(stderr, "bench_S3StorageBench: no s3rver; run it under scripts/with-services\n");
        return 1;
    }
    const std::string stem = "bench-" + std::to_string(::getpid()) + "/";
    ProviderConfig config{.id = "bench", .kind = ProviderKind::s3, .name = "bench",
                          .settings = {{"bucket", aws.bucket}, {"endpoint", aws.endpoint}, {"pathStyle", "true"},
                                       {"prefix", stem + "ours"}}};
    // A fresh provider before each step: s3rver closes connections idle for 5 s, and one it
    // closes just as the provider sends on it ends that request with an empty reply.
    std::unique_ptr<S3Provider> provider;
    const auto fresh = [&]() -> S3Provider& {
        provider = std::make_unique<S3Provider>(config, std::make_shared<MemorySecretStore>(MemorySecretStore::Values{
                                                            {"bench.accessKeyID", aws.accessKey},
                                                            {"bench.secretAccessKey", aws.secretKey}}));
        provider->connect();
        return *provider;
    };
    const auto awsConfig = [&](int atOnce) {
        std::ofstream out(aws.config);
        out << "[default]\ns3 =\n  max_concurrent_requests = " << atOnce
            << "\n  multipart_threshold = 64MB\n  multipart_chunksize = 32MB\n";
    };

    const fs::path big = folder / "big", back = folder / "back", ourBack = folder / "back-ours";
    bench::writeNoiseFile(big, bigSize);
    const double bigMiB = double(bigSize) / (1 << 20);
    const int ranges = static_cast<int>(bigSize / rangeSize);
    awsConfig(4);
    double ourUp = 1e9, awsUp = 1e9, ourDown = 1e9, awsDown = 1e9, ourUpPeak = 0, awsUpPeak = 0;
    std::atomic<bool> wrong{false};
    for (int round = 0; round < 2; ++round) {
        ::sync();
        std::fprintf(stderr, "big file up, round %d\n", round + 1);
        S3Provider& uploader = fresh();
        bench::resetPeak();
        auto start = Clock::now();
        uploader.upload("big", big, bigSize, nullptr);
        ourUp = std::min(ourUp, seconds(start));
        ourUpPeak = std::max(ourUpPeak, bench::peakMiB());
        ::sync();
        rusage used{};
        const double up = aws.run({"s3", "cp", "--quiet", big.string(), aws.url(stem + "aws/big")}, &used);
        if (up < 0) return std::fprintf(stderr, "aws s3 cp up failed\n"), 1;
        awsUp = std::min(awsUp, up);
        awsUpPeak = std::max(awsUpPeak, double(used.ru_maxrss) / 1024);
        std::fprintf(stderr, "big file down, round %d\n", round + 1);
        S3Provider& store = fresh();
        ::sync();
        start = Clock::now();
        {
            const auto out = files::openFile(ourBack, O_WRONLY | O_CREAT | O_TRUNC);
            bench::inParallel(4, ranges, [&](int i) {
                const ByteRange r{std::int64_t(i) * rangeSize, std::int64_t(i + 1) * rangeSize};
                const Bytes bytes = store.download("big", std::nullopt, r);
                if (static_cast<std::int64_t>(bytes.size()) != rangeSize) wrong = true;
                bench::writeAt(out.get(), bytes, static_cast<std::uint64_t>(r.lower));
            });
        }
        ourDown = std::min(ourDown, seconds(start));
        ::sync();
        const double down = aws.run({"s3", "cp", "--quiet", aws.url(stem + "aws/big"), back.string()});
        if (down < 0) return std::fprintf(stderr, "aws s3 cp down failed\n"), 1;
        awsDown = std::min(awsDown, down);
        fs::remove(back);
    }
    if (wrong || bench::timedCommand({"cmp", big.string(), ourBack.string()}) < 0)
        return std::fprintf(stderr, "a ranged read came back wrong\n"), 1;
    fs::remove(ourBack);
    fresh().deleteObject("big", std::nullopt);
    aws.run({"s3", "rm", "--quiet", aws.url(stem + "aws/big")});
    fs::remove(big);

    // Small objects in a folder of their own, which aws copies whole.
    const fs::path smalls = folder / "small";
    std::mt19937_64 random(7);
    std::vector<std::pair<std::string, std::int64_t>> files;
    double smallMiB = 0;
    for (int i = 0; i < smallFiles; ++i) {
        const std::int64_t size = 1024 + static_cast<std::int64_t>(random() % (63 * 1024 + 1));
        Bytes content(static_cast<std::size_t>(size));
        for (auto& b : content) b = static_cast<std::uint8_t>(random());
        const std::string name = fmt::format("d{}/f{}", i % 20, i);
        std::filesystem::create_directories((smalls / name).parent_path());
        files::writeFileAtomic(smalls / name, content);
        files.emplace_back(name, size);
        smallMiB += double(size) / (1 << 20);
    }
    awsConfig(6);
    double ourSmallUp = 1e9, awsSmallUp = 1e9, ourSmallDown = 1e9, awsSmallDown = 1e9;
    double ourList = 1e9, awsList = 1e9, ourDelete = 1e9, awsDelete = 1e9;
    for (int round = 0; round < 2; ++round) {
        std::fprintf(stderr, "small objects, round %d\n", round + 1);
        ourSmallUp = std::min(ourSmallUp, bench::inParallel(6, smallFiles, [&, &store = fresh()](int i) {
            store.upload("small/" + files[i].first, smalls / files[i].first, files[i].second, nullptr);
        }));
        const double up = aws.run({"s3", "cp", "--quiet", "--recursive", smalls.string(), aws.url(stem + "aws/small")});
        if (up < 0) return std::fprintf(stderr, "aws s3 cp --recursive up failed\n"), 1;
        awsSmallUp = std::min(awsSmallUp, up);
        ourSmallDown = std::min(ourSmallDown, bench::inParallel(6, smallFiles, [&, &store = fresh()](int i) {
            if (static_cast<std::int64_t>(store.download("small/" + files[i].first, std::nullopt).size()) !=
                files[i].second)
                wrong = true;
        }));
        const double down =
            aws.run({"s3", "cp", "--quiet", "--recursive", aws.url(stem + "aws/small"), (folder / "back-small").string()});
        if (down < 0) return std::fprintf(stderr, "aws s3 cp --recursive down failed\n"), 1;
        awsSmallDown = std::min(awsSmallDown, down);
        fs::remove_all(folder / "back-small");

        fresh();
        auto start = Clock::now();
        const auto listed = provider->list("small");
        ourList = std::min(ourList, seconds(start));
        if (static_cast<int>(listed.size()) != smallFiles) wrong = true;
        const double ls = aws.run({"s3", "ls", "--recursive", aws.url(stem + "aws/small/")});
        if (ls < 0) return std::fprintf(stderr, "aws s3 ls failed\n"), 1;
        awsList = std::min(awsList, ls);
        fresh();
        start = Clock::now();
        if (!provider->deleteObjects(listed).empty()) wrong = true;
        ourDelete = std::min(ourDelete, seconds(start));
        const double rm = aws.run({"s3", "rm", "--quiet", "--recursive", aws.url(stem + "aws/small/")});
        if (rm < 0) return std::fprintf(stderr, "aws s3 rm --recursive failed\n"), 1;
        awsDelete = std::min(awsDelete, rm);
    }
    if (wrong) return std::fprintf(stderr, "a small object, listing or deletion came out wrong\n"), 1;

    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    std::printf("S3 storage and awscli on s3rver over loopback\n");
    line("1 GiB up, multipart", ourUp, awsUp, bigMiB);
    line("1 GiB down, 32 MiB ranges x4", ourDown, awsDown, bigMiB);
    line("2,000 small objects up, 6 at once", ourSmallUp, awsSmallUp, smallMiB);
    line("2,000 small objects down", ourSmallDown, awsSmallDown, smallMiB);
    line("listing 2,000 objects", ourList, awsList, 0);
    line("deleting 2,000 objects", ourDelete, awsDelete, 0);
    std::printf("peak memory of the 1 GiB upload: ours %.0f MiB, aws s3 cp %.0f MiB (goal: ours <= 160 MB, %.0f MiB)\n",
                ourUpPeak, awsUpPeak, 160e6 / (1 << 20));
    std::printf("peak memory of the whole run: ours %.0f MiB, largest awscli run %.0f MiB\n",
                double(self.ru_maxrss) / 1024, double(children.ru_maxrss) / 1024);
    return 0;
}

} // namespace

int main() { return bench::inBenchFolder({.name = "vornhale-s3-bench", .label = "bench_S3StorageBench"}, run); }
