// The memory and the idle work of the built vornhale-fs serving a kept folder, its engine in
// that process:
//  - upload: a 1 GiB file of the folder uploaded to s3rver (run under scripts/with-services:
//    the keys go to the test keyring, where vornhale-fs reads them), against `aws s3 cp` of
//    the same file with the engine's parts (16 MiB, 4 at once) in the same run: the peak
//    resident size of each process (VmHWM of vornhale-fs, ru_maxrss of aws; goal: ours at
//    most 160 MB) and the time of each (ours from the mount until the record says stored);
//  - idle: a folder of 100,000 small files kept on a local-folder storage, served until every
//    file is stored and the engine has gone quiet, then its resident size and the processor
//    time it spends (utime + stime) over 60 s (goal: at most 80 MB and under 0.5 % of a core),
//    once after the first upload and once more after the folder is served again; beside it
//    bindfs serving the same tree over the same minute.
//
//   bench_EngineMemoryBench [upload|idle]...     (default both; in $TMPDIR or /tmp)
//
// Needs root and /dev/fuse. Every process started is ended by its id and every mount made is
// taken away; the folders are removed at the end.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchClock.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchContent.hpp"
#include "bench/BenchFolder.hpp"
#include "bench/BenchServed.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/record/SQLiteDatabase.hpp"

#ifndef VORNHALE_FS_PROGRAM
#error "the benchmark is told where vornhale-fs is built"
#endif

using namespace vornhale;
namespace fs = std::filesystem;
using vornhale::bench::Clock;
using vornhale::bench::seconds;
using vornhale::bench::env;
using vornhale::bench::Served;
using vornhale::bench::within;

namespace {

constexpr std::int64_t bigSize = std::int64_t(1) << 30;
constexpr int idleFiles = 100000;
constexpr double idleSeconds = 60;
constexpr double megabyte = 1e6;

// A line of /proc/<pid>/status in KiB, or -1.
std::int64_t statusKiB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string text; std::getline(in, text);)
        if (text.starts_with(field)) return std::stoll(text.substr(std::string(field).size()));
    return -1;
}

// utime + stime of the process and its threads, in seconds.
double processorSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i < 14; ++i) fields >> field;
    long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// A container whose config.json keeps one folder, "R1" at <work>/Docs, on `storage`.
struct KeptFolder {
    fs::path work, container = work / "container", place = work / "Docs", log = work / "fs.log";
    RoomLayout layout{container / "Rooms" / "R1"};

    KeptFolder(fs::path where, const ProviderConfig& storage) : work(std::move(where)) {
        fs::create_directories(layout.tree());
        fs::create_directories(place);
        AppConfig config;
        config.providers.emplace_back(storage, ProviderBilling::included);
        RoomConfig room("R1", "Docs", MountKind::fskit, place.string(), {storage.id});
        config.rooms.push_back(room);
        ConfigStore::save(config, container / "config.json");
    }
    std::unique_ptr<Served> serve() const {
        return std::make_unique<Served>(
            std::vector<std::string>{VORNHALE_FS_PROGRAM, "-f", layout.root.string(), place.string()}, place, log,
            container);
    }
    // Files of the record (those matching `where`); -1 while the record cannot be read.
    std::int64_t count(const std::string& where = "1") const {
        try {
            SQLiteDatabase db(layout.database(), true);
            return db.scalar("SELECT count(*) FROM files WHERE " + where, SQLArguments{});
        } catch (const std::exception&) {
            return -1;
        }
    }
    std::int64_t waiting() const { return count("state = 0"); }
    std::string tail() const {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    }
};

// Files last changed long ago, so that the engine uploads them at once.
void makeOld(const fs::path& file) {
    const timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

int upload(const fs::path& work) {
    const std::string direct = env("VORNHALE_S3_DIRECT_URL");
    const std::string endpoint = direct.empty() ? env("VORNHALE_S3_URL") : direct;
    const std::string bucket = env("VORNHALE_S3_BUCKET");
    if (endpoint.empty() || bucket.empty() || env("VORNHALE_TEST_KEYRING").empty()) {
        std::fprintf(stderr, "bench_EngineMemoryBench upload: no s3rver or keyring; run it under scripts/with-services\n");
        return 1;
    }
    const std::string stem = "engine-memory-" + std::to_string(::getpid()) + "/";
    ProviderConfig storage{.id = "s3bench" + std::to_string(::getpid()), .kind = ProviderKind::s3, .name = "S3",
                           .settings = {{"bucket", bucket}, {"endpoint", endpoint}, {"pathStyle", "true"},
                                        {"prefix", stem + "ours"}}};
    KeychainSecretStore keychain;
    struct Forget {
        KeychainSecretStore& keychain;
        const ProviderConfig& storage;
        ~Forget() {
            for (const char* field : {"accessKeyID", "secretAccessKey"})
                keychain.setSecret(std::nullopt, storage.secretName(field));
        }
    } forget{keychain, storage};
    keychain.setSecret(env("VORNHALE_S3_ACCESS_KEY"), storage.secretName("accessKeyID"));
    keychain.setSecret(env("VORNHALE_S3_SECRET_KEY"), storage.secretName("secretAccessKey"));

    const KeptFolder folder(work / "upload", storage);
    const fs::path big = folder.layout.tree() / "big.bin";
    bench::writeNoiseFile(big, bigSize);
    makeOld(big);
    ::sync();

    // Ours: from the mount until the record holds the file as stored.
    const auto start = Clock::now();
    auto served = folder.serve();
    if (!served->mounted()) return std::fprintf(stderr, "vornhale-fs did not mount:\n%s\n", folder.tail().c_str()), 1;
    std::int64_t peakKiB = 0;
    const bool stored = within(600, [&] {
        peakKiB = std::max(peakKiB, statusKiB(served->pid(), "VmHWM:"));
        return folder.waiting() == 0 && folder.count() == 1;
    });
    const double ours = seconds(start);
    peakKiB = std::max(peakKiB, statusKiB(served->pid(), "VmHWM:"));
    served->stop();
    if (!stored) return std::fprintf(stderr, "the big file was not stored:\n%s\n", folder.tail().c_str()), 1;

    // aws s3 cp of the same file with the engine's parts.
    ::sync();
    const fs::path awsConfig = work / "aws-config";
    std::ofstream(awsConfig) << "[default]\ns3 =\n  max_concurrent_requests = 4\n  multipart_threshold = 64MB\n"
                                "  multipart_chunksize = 16MB\n";
    ::setenv("AWS_ACCESS_KEY_ID", env("VORNHALE_S3_ACCESS_KEY").c_str(), 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", env("VORNHALE_S3_SECRET_KEY").c_str(), 1);
    ::setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
    ::setenv("AWS_CONFIG_FILE", awsConfig.c_str(), 1);
    rusage used{};
    const std::string awsKey = "s3://" + bucket + "/" + stem + "aws/big.bin";
    const double aws = bench::timedCommand(
        {"/usr/bin/aws", "--endpoint-url", endpoint, "s3", "cp", "--quiet", big.string(), awsKey}, {}, &used);
    bench::timedCommand({"/usr/bin/aws", "--endpoint-url", endpoint, "s3", "rm", "--quiet", "--recursive",
                         "s3://" + bucket + "/" + stem});

    const double ourMB = double(peakKiB) * 1024 / megabyte;
    std::printf("1 GiB upload to s3rver      vornhale-fs peak %6.0f MB in %6.2f s   aws s3 cp peak %6.0f MB in %6.2f s"
                "   peak ratio %.2f (goal: ours <= 160 MB)\n",
                ourMB, ours, double(used.ru_maxrss) * 1024 / megabyte, aws, ourMB / (double(used.ru_maxrss) * 1024 / megabyte));
    if (aws < 0) std::printf("  aws s3 cp failed\n");
    return 0;
}

struct IdleFigures {
    double meanMB = 0, peakMB = 0, corePercent = 0;
};

// The resident size (mean and largest, sampled each second) and the share of a core over the minute.
IdleFigures sampleIdle(const std::vector<pid_t>& pids, std::vector<IdleFigures>& out) {
    std::vector<double> cpuStart;
    for (pid_t pid : pids) cpuStart.push_back(processorSeconds(pid));
    out.assign(pids.size(), {});
    const auto start = Clock::now();
    int samples = 0;
    // Each second's resident size of the first process goes to stderr, for a look at what moved.
    std::string series;
    while (seconds(start) < idleSeconds) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ++samples;
        for (std::size_t i = 0; i < pids.size(); ++i) {
            const double mb = double(statusKiB(pids[i], "VmRSS:")) * 1024 / megabyte;
            out[i].meanMB += mb;
            out[i].peakMB = std::max(out[i].peakMB, mb);
            if (i == 0) series += " " + std::to_string(static_cast<int>(mb));
        }
    }
    std::fprintf(stderr, "resident MB each second:%s\n", series.c_str());
    const double elapsed = seconds(start);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        out[i].meanMB /= samples;
        out[i].corePercent = (processorSeconds(pids[i]) - cpuStart[i]) / elapsed * 100;
    }
    return out.front();
}

// Until the engine spends under 1 % of a core over 3 s twice running, for at most `limit` s.
bool quiet(pid_t pid, double limit) {
    const auto start = Clock::now();
    int calm = 0;
    while (calm < 2 && seconds(start) < limit) {
        const double before = processorSeconds(pid);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        calm = (processorSeconds(pid) - before) / 3 < 0.01 ? calm + 1 : 0;
    }
    return calm >= 2;
}

int idle(const fs::path& work) {
    const fs::path storageFolder = work / "idle-storage";
    fs::create_directories(storageFolder);
    ProviderConfig storage{.id = "disk", .kind = ProviderKind::localFolder, .name = "Disk",
                           .settings = {{"path", storageFolder.string()}}};
    const KeptFolder folder(work / "idle", storage);
    std::string content(2000, 'x');
    for (int i = 0; i < idleFiles; ++i) {
        const fs::path file = folder.layout.tree() / ("folder-" + std::to_string(i / 1000)) /
                              ("file-" + std::to_string(i) + ".txt");
        if (i % 1000 == 0) fs::create_directories(file.parent_path());
        const std::string number = std::to_string(i);
        content.replace(0, number.size(), number);
        std::ofstream(file, std::ios::binary) << content;
        makeOld(file);
    }
    const fs::path bindPlace = work / "bind";
    fs::create_directories(bindPlace);

    for (const char* when : {"after the first upload", "served again"}) {
        const auto start = Clock::now();
        auto served = folder.serve();
        if (!served->mounted()) return std::fprintf(stderr, "vornhale-fs did not mount:\n%s\n", folder.tail().c_str()), 1;
        if (!within(900, [&] { return folder.count() == idleFiles && folder.waiting() == 0; }))
            return std::fprintf(stderr, "the files were not all stored:\n%s\n", folder.tail().c_str()), 1;
        const double storedIn = seconds(start);
        if (!quiet(served->pid(), 300)) std::printf("  the engine did not go quiet within 300 s\n");
        const double settled = seconds(start);
        // bindfs over the same tree, walked once as the engine walked it, idle beside it.
        Served bind({"/usr/bin/bindfs", "-f", folder.layout.tree().string(), bindPlace.string()}, bindPlace,
                    work / "bindfs.log");
        std::vector<IdleFigures> figures;
        if (bind.mounted()) {
            for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(bindPlace)) {
            }
            sampleIdle({served->pid(), bind.pid()}, figures);
        } else {
            sampleIdle({served->pid()}, figures);
        }
        const auto mb = [&](const char* field) { return double(statusKiB(served->pid(), field)) * 1024 / megabyte; };
        std::printf("idle engine, 100,000 files, %-22s  RSS mean %5.1f MB (max %5.1f, peak of the run %5.1f)   "
                    "%5.2f %% of a core over %.0f s   (stored in %.0f s, quiet at %.0f s; goal <= 80 MB, < 0.5 %%)\n",
                    when, figures[0].meanMB, figures[0].peakMB, mb("VmHWM:"), figures[0].corePercent, idleSeconds,
                    storedIn, settled);
        std::printf("  of which anonymous %5.1f MB, mapped files %5.1f MB, shared %5.1f MB\n", mb("RssAnon:"),
                    mb("RssFile:"), mb("RssShmem:"));
        if (figures.size() > 1)
            std::printf("  bindfs over the same tree                        RSS mean %5.1f MB (max %5.1f)   %5.2f %% of a "
                        "core\n",
                        figures[1].meanMB, figures[1].peakMB, figures[1].corePercent);
        std::fflush(stdout);
        bind.stop();
        served->stop();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> rows(argv + 1, argv + argc);
    if (rows.empty()) rows = {"upload", "idle"};
    return bench::inBenchFolder({.name = "vornhale-engine-memory-bench", .label = "bench_EngineMemoryBench"},
                                [&](const fs::path& work) {
                                    for (const auto& row : rows) {
                                        const int rc = row == "upload" ? upload(work)
                                                       : row == "idle" ? idle(work)
                                                                       : (std::fprintf(stderr, "unknown row %s\n",
                                                                                       row.c_str()),
                                                                          64);
                                        if (rc != 0) return rc;
                                    }
                                    return 0;
                                });
}
