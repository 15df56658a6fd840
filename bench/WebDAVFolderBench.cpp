// A kept folder on a WebDAV storage end to end: from the start of vornhale-fs (through the
// mount, as the application starts it) until the first byte of the PUT of the folder's 1 GiB
// file reaches Apache, and until that PUT is answered; beside curl -T of the same file to the
// same Apache, from its start to the first byte of its PUT and to its answer. Run under
// scripts/with-services (Apache, and the keyring the folder's password is kept in), as root
// with /dev/fuse.
//
// When a request began is Apache's own reading (the access log's first field is the
// microsecond the request line arrived), so both sides are timed by the same clock at the
// same place. The file was last changed an hour before the mount, so the policy's quiet time
// after a change (a user's setting, not work) is long over and does not count. What vornhale-fs
// does before its PUT, as far as Apache sees it, is listed request by request.
//
//   bench_WebDAVFolderBench [rounds]     (default 1; each round is a fresh folder)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/BenchClock.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchContent.hpp"
#include "bench/BenchFolder.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/KeychainSecretStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/FileClone.hpp"
#include "platform/Files.hpp"
#include "storage/Hashing.hpp"

using vornhale::bench::env;

#ifndef VORNHALE_FS_PROGRAM
#error "the benchmark is told where vornhale-fs is built"
#endif

using namespace vornhale;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t bigSize = std::int64_t(1) << 30;
// Longest the folder may take to send its file, or curl its own.
constexpr auto longest = std::chrono::seconds(180);

double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Request {
    double begun = 0; // seconds since 1970, as Apache took the request line
    std::string method, path;
    int status = 0;
};

// The access log's lines for paths below `prefix`, in the order their requests began.
std::vector<Request> requestsBelow(const fs::path& log, const std::string& prefix) {
    std::vector<Request> out;
    std::ifstream in(log);
    for (std::string text; std::getline(in, text);) {
        std::istringstream words(text);
        long long usec = 0;
        Request r;
        if (!(words >> usec >> r.method >> r.path >> r.status)) continue;
        if (r.path.rfind(prefix, 0) != 0) continue;
        r.begun = double(usec) / 1e6;
        out.push_back(std::move(r));
    }
    std::stable_sort(out.begin(), out.end(), [](const Request& a, const Request& b) { return a.begun < b.begun; });
    return out;
}

// Waits, within `longest`, for an answered PUT below `prefix` whose path ends in `name`.
std::optional<Request> awaitPut(const fs::path& log, const std::string& prefix, const std::string& name,
                                double* answered) {
    const auto deadline = std::chrono::steady_clock::now() + longest;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& r : requestsBelow(log, prefix))
            if (r.method == "PUT" && r.status < 300 && r.path.size() >= name.size() &&
                r.path.compare(r.path.size() - name.size(), name.size(), name) == 0) {
                *answered = wallNow();
                return r;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

struct Times {
    double firstByte = -1, whole = -1;
};

Times ourRound(const fs::path& work, const std::string& url, const std::string& user, const std::string& password,
               const fs::path& log, const std::string& prefix, bool list) {
    const fs::path container = work / "container";
    const std::string id = "BENCH";
    const fs::path tree = container / "Rooms" / id / "tree";
    fs::create_directories(tree / "videos");
    const fs::path big = tree / "videos" / "holiday.mov";
    bench::writeNoiseFile(big, bigSize);
    // Last changed an hour ago: the quiet time after a change is over before the mount.
    fs::last_write_time(big, fs::file_time_type::clock::now() - std::chrono::hours(1));
    VornhalePaths::setContainerOverride(container);
    ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
    FileSystemSetup::current().program = fs::path(VORNHALE_FS_PROGRAM);

    ProviderConfig dav{.id = "dav", .kind = ProviderKind::webdav, .name = "Apache",
                       .settings = {{"url", url}, {"username", user}}};
    KeychainSecretStore().setSecret(password, dav.secretName("password"));
    AppConfig config;
    config.providers.emplace_back(dav, ProviderBilling::included);
    const RoomConfig room(id, "Bench", MountKind::fskit, (work / "place").string(), {"dav"});
    config.rooms.push_back(room);
    ConfigStore::save(config, container / "config.json");

    ::sync();
    const double start = wallNow();
    mountVolume(room);
    const double mounted = wallNow();
    double answered = 0;
    const auto put = awaitPut(log, prefix, "holiday.mov", &answered);
    unmountVolume(room);
    KeychainSecretStore().setSecret(std::nullopt, dav.secretName("password"));
    if (!put) {
        std::fprintf(stderr, "the folder sent no PUT of its file within %lld s\n", (long long)longest.count());
        return {};
    }
    if (list) {
        std::printf("  vornhale-fs started at 0; mount returned at %.3f s\n", mounted - start);
        for (const auto& r : requestsBelow(log, prefix)) {
            if (r.begun > put->begun) break;
            std::printf("  %.3f s  %-8s %s %d\n", r.begun - start, r.method.c_str(), r.path.c_str() + prefix.size(),
                        r.status);
        }
    }
    return {put->begun - start, answered - start};
}

Times curlRound(const fs::path& file, const std::string& url, const std::string& user, const std::string& password,
                const fs::path& log, const std::string& prefix) {
    ::sync();
    const double start = wallNow();
    if (bench::timedCommand({"curl", "-sS", "-f", "-u", user + ":" + password, "-T", file.string(), url + "curl.mov"}) < 0)
        return {};
    const double ended = wallNow();
    double answered = 0;
    const auto put = awaitPut(log, prefix, "curl.mov", &answered);
    if (!put) return {};
    return {put->begun - start, ended - start};
}

void line(const char* what, const Times& ours, const Times& curl) {
    std::printf("%-34s ours %6.3f s   curl %6.3f s   (goal: ours <= 0.5 s of work before the first byte)\n", what,
                ours.firstByte, curl.firstByte);
    std::printf("%-34s ours %6.3f s   curl %6.3f s   ratio %.2f\n", "until the PUT is answered", ours.whole,
                curl.whole, curl.whole / ours.whole);
}

int run(const fs::path& folder, int rounds) {
    const std::string apache = env("VORNHALE_APACHE_URL"), user = env("VORNHALE_APACHE_USER"),
                      password = env("VORNHALE_APACHE_PASSWORD"), log = env("VORNHALE_APACHE_ACCESS_LOG");
    if (apache.empty() || user.empty() || log.empty() || env("VORNHALE_TEST_KEYRING") != "1") {
        std::fprintf(stderr, "bench_WebDAVFolderBench: no Apache or keyring; run it under scripts/with-services\n");
        return 1;
    }
    std::printf("A kept folder's 1 GiB file to WebDAV (Apache on loopback, Basic), from vornhale-fs's start\n");
    for (int round = 0; round < rounds; ++round) {
        const fs::path work = folder / ("round" + std::to_string(round));
        const std::string stem = "folder-" + std::to_string(::getpid()) + "-" + std::to_string(round) + "/";
        const std::string prefix = "/basic/" + stem;
        const std::string url = apache + prefix;
        if (bench::timedCommand({"curl", "-sS", "-f", "-u", user + ":" + password, "-X", "MKCOL", url}) < 0) {
            std::fprintf(stderr, "cannot make %s\n", url.c_str());
            return 1;
        }
        const Times ours = ourRound(work, url, user, password, log, prefix, round == 0);
        const fs::path file = work / "container" / "Rooms" / "BENCH" / "tree" / "videos" / "holiday.mov";
        const Times curl = curlRound(file, url, user, password, log, prefix);
        // What must come before the first byte: a stable copy in staging and its SHA-256, which
        // names the object and finds content stored already; each alone, on the same disk.
        ::sync();
        const double copy = bench::timed([&] {
            auto source = files::openFile(file, O_RDONLY);
            files::cloneFile(source.get(), work / "copy");
        });
        const double hash = bench::timed([&] { (void)hashing::sha256File(work / "copy"); });
        bench::timedCommand({"curl", "-sS", "-f", "-u", user + ":" + password, "-X", "DELETE", url});
        std::error_code ignored;
        fs::remove_all(work, ignored);
        if (ours.firstByte < 0 || curl.firstByte < 0) return 1;
        line("start until the first byte of the PUT", ours, curl);
        std::printf("%-34s copy to staging %.3f s, SHA-256 of the copy %.3f s (the upload overlaps them)\n",
                    "  each alone", copy, hash);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    return bench::inBenchFolder({.name = "vornhale-webdav-folder-bench", .label = "bench_WebDAVFolderBench"},
                                [&](const fs::path& folder) { return run(folder, rounds); });
}
