// The WebDAV storage against curl on the same Apache (run under scripts/with-services),
// through its Basic location: a PUT of a 1 GiB file against curl -T; reads of it back in
// 32 MiB ranges, 4 at a time, against curl -r processes; and 2,000 files of 1 to 64 KiB
// in 20 folders, 4 at a time, against one curl --parallel --parallel-max 4 -K list (curl
// -u sends Basic up front, as the provider does after its first challenge). Ratios are
// curl's time over ours: 1 means as fast; the goals are at least 0.9 for the big file and
// 0.8 for the small ones. The small-file run on the Digest location is printed without a
// goal. Each side runs twice, taking turns, and the better run counts; what was stored is
// compared with the files in passes of their own. Files live in a temporary folder removed
// at the end; the stored objects are deleted afterwards.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "bench/BenchClock.hpp"
#include "bench/BenchCommand.hpp"
#include "bench/BenchContent.hpp"
#include "bench/BenchFolder.hpp"
#include "bench/BenchParallel.hpp"
#include "platform/Files.hpp"
#include "storage-http/WebDAVProvider.hpp"
#include "storage/MemorySecretStore.hpp"

using namespace vornhale;
namespace fs = std::filesystem;
using vornhale::bench::Clock;
using vornhale::bench::seconds;
using vornhale::bench::env;

namespace {

constexpr std::int64_t bigSize = std::int64_t(1) << 30;
constexpr std::int64_t rangeSize = std::int64_t(32) << 20;
constexpr int atOnce = 4;
constexpr int smallFiles = 2000;
constexpr int smallFolders = 20;

template <typename Job> double inParallel(int count, Job job) { return bench::inParallel(atOnce, count, job); }

void line(const char* what, double ours, double curl, double mib, const char* goal) {
    std::printf("%-30s ours %6.2f s (%7.1f MiB/s)   curl %6.2f s (%7.1f MiB/s)   ratio %.2f%s\n", what, ours,
                mib / ours, curl, mib / curl, curl / ours, goal);
}

std::unique_ptr<WebDAVProvider> provider(const std::string& url, const std::string& user, const std::string& password) {
    ProviderConfig config{.id = "bench", .kind = ProviderKind::webdav, .name = "bench",
                          .settings = {{"url", url}, {"username", user}}};
    auto secrets = std::make_shared<MemorySecretStore>();
    secrets->setSecret(password, config.secretName("password"));
    auto made = std::make_unique<WebDAVProvider>(config, secrets);
    made->connect();
    return made;
}

struct SmallFile {
    std::string key;
    fs::path path;
    std::int64_t size;
};

std::vector<SmallFile> writeSmallFiles(const fs::path& folder) {
    std::mt19937_64 random(7);
    std::vector<SmallFile> out;
    for (int i = 0; i < smallFiles; ++i) {
        const std::int64_t size = 1024 + static_cast<std::int64_t>(random() % (63 * 1024 + 1));
        Bytes content(static_cast<std::size_t>(size));
        for (auto& b : content) b = static_cast<std::uint8_t>(random());
        SmallFile f{fmt::format("d{}/f{}", i % smallFolders, i), folder / fmt::format("s{}", i), size};
        files::writeFileAtomic(f.path, content);
        out.push_back(std::move(f));
    }
    return out;
}

bool curl(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"curl", "-sS", "-f"});
    return bench::timedCommand(argv) >= 0;
}

// The small files by the provider and by curl below `base` (a folder URL ending in "/");
// the better of two runs each, or negative times when something failed.
std::pair<double, double> smallRun(const std::string& base, const std::string& user, const std::string& password,
                                   bool digest, const std::vector<SmallFile>& smalls, const fs::path& folder) {
    double ours = 1e9, theirs = 1e9;
    const std::vector<std::string> auth = digest ? std::vector<std::string>{"--digest", "-u", user + ":" + password}
                                                 : std::vector<std::string>{"-u", user + ":" + password};
    for (int round = 0; round < 2; ++round) {
        const std::string oursURL = base + "ours" + std::to_string(round);
        const std::string curlURL = base + "curl" + std::to_string(round) + "/";
        // A fresh provider each time: its first challenge and its folders count.
        auto start = Clock::now();
        auto p = provider(oursURL, user, password);
        std::atomic<bool> failed{false};
        inParallel(smallFiles, [&](int i) {
            try {
                p->upload(smalls[i].key, smalls[i].path, smalls[i].size, nullptr);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "upload failed: %s\n", e.what());
                failed = true;
            }
        });
        ours = std::min(ours, seconds(start));
        if (failed) return {-1, -1};
        for (int i = 0; i < smallFiles; i += 97)
            if (p->download(smalls[i].key, std::nullopt) != files::readFile(smalls[i].path)) return {-1, -1};

        // curl's folders are made beforehand: it cannot make them itself.
        std::vector<std::string> mkcol = auth;
        for (const auto& m : std::vector<std::string>{"-X", "MKCOL", curlURL}) mkcol.push_back(m);
        if (!curl(mkcol)) return {-1, -1};
        for (int d = 0; d < smallFolders; ++d) {
            mkcol.back() = curlURL + "d" + std::to_string(d) + "/";
            if (!curl(mkcol)) return {-1, -1};
        }
        const fs::path list = folder / "curl-list";
        {
            std::ofstream out(list);
            for (const auto& f : smalls) out << "upload-file = \"" << f.path.string() << "\"\nurl = \"" << curlURL << f.key << "\"\n";
        }
        std::vector<std::string> all = auth;
        for (const auto& m : std::vector<std::string>{"--parallel", "--parallel-max", "4", "-K", list.string()})
            all.push_back(m);
        start = Clock::now();
        if (!curl(all)) return {-1, -1};
        theirs = std::min(theirs, seconds(start));
    }
    return {ours, theirs};
}

int run(const fs::path& folder) {
    const std::string apache = env("VORNHALE_APACHE_URL"), user = env("VORNHALE_APACHE_USER"),
                      password = env("VORNHALE_APACHE_PASSWORD");
    if (apache.empty() || user.empty()) {
        std::fprintf(stderr, "bench_WebDAVStorageBench: no Apache; run it under scripts/with-services\n");
        return 1;
    }
    const std::string stem = "bench-" + std::to_string(::getpid()) + "/";
    const std::string basic = apache + "/basic/" + stem, digest = apache + "/digest/" + stem;
    auto store = provider(basic, user, password);
    auto digestStore = provider(digest, user, password);

    const fs::path big = folder / "big";
    bench::writeNoiseFile(big, bigSize);
    const double bigMiB = double(bigSize) / (1 << 20);
    const int ranges = static_cast<int>(bigSize / rangeSize);
    const std::string theirs = store->url("big-curl", false);

    double ourPut = 1e9, curlPut = 1e9, ourRead = 1e9, curlRead = 1e9;
    for (int round = 0; round < 2; ++round) {
        ::sync();
        auto start = Clock::now();
        store->upload("big-ours", big, bigSize, nullptr);
        ourPut = std::min(ourPut, seconds(start));
        ::sync();
        start = Clock::now();
        if (!curl({"-u", user + ":" + password, "-T", big.string(), theirs})) {
            std::fprintf(stderr, "curl -T failed\n");
            return 1;
        }
        curlPut = std::min(curlPut, seconds(start));
    }
    ::sync();
    const auto range = [](int i) { return ByteRange{std::int64_t(i) * rangeSize, std::int64_t(i + 1) * rangeSize}; };
    std::atomic<bool> wrong{false};
    for (int round = 0; round < 2; ++round) {
        ourRead = std::min(ourRead, inParallel(ranges, [&](int i) {
            if (static_cast<std::int64_t>(store->download("big-ours", std::nullopt, range(i)).size()) != rangeSize)
                wrong = true;
        }));
        curlRead = std::min(curlRead, inParallel(ranges, [&](int i) {
            const auto r = range(i);
            if (!curl({"-u", user + ":" + password, "-r", std::to_string(r.lower) + "-" + std::to_string(r.upper - 1),
                       "-o", "/dev/null", theirs}))
                wrong = true;
        }));
    }
    auto fd = files::openFile(big, O_RDONLY);
    inParallel(ranges, [&](int i) {
        Bytes expected(static_cast<std::size_t>(rangeSize));
        files::preadFull(fd.get(), expected.data(), expected.size(), range(i).lower);
        if (store->download("big-ours", std::nullopt, range(i)) != expected) wrong = true;
    });
    if (wrong) {
        std::fprintf(stderr, "a ranged read came back wrong\n");
        return 1;
    }
    store->deleteObject("big-ours", std::nullopt);
    curl({"-u", user + ":" + password, "-X", "DELETE", theirs});
    fs::remove(big);

    const auto smalls = writeSmallFiles(folder);
    double smallMiB = 0;
    for (const auto& f : smalls) smallMiB += double(f.size) / (1 << 20);
    const auto [ourSmall, curlSmall] = smallRun(basic, user, password, false, smalls, folder);
    const auto [ourDigest, curlDigest] = smallRun(digest, user, password, true, smalls, folder);
    for (auto* s : {store.get(), digestStore.get()})
        for (const char* made : {"ours0", "ours1", "curl0", "curl1"}) s->deleteFolder(made);
    if (ourSmall < 0 || ourDigest < 0) {
        std::fprintf(stderr, "a small-file run failed\n");
        return 1;
    }

    std::printf("WebDAV storage and curl on Apache over loopback, Basic unless said\n");
    line("PUT of 1 GiB", ourPut, curlPut, bigMiB, "   (goal >= 0.9)");
    line("32 MiB ranges, 4 at once", ourRead, curlRead, bigMiB, "   (goal >= 0.9)");
    line("2,000 small files, 4 at once", ourSmall, curlSmall, smallMiB, "   (goal >= 0.8)");
    line("the same on Digest", ourDigest, curlDigest, smallMiB, "");
    return 0;
}

} // namespace

int main() { return bench::inBenchFolder({.name = "vornhale-webdav-bench", .label = "bench_WebDAVStorageBench"}, run); }
