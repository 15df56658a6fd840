// The File Provider host's view against bindfs over a plain folder holding the same tree, in
// one run (the test extension over a plain folder serves the domain):
//  - reading a materialized 1 GiB file (goal: a ratio of at least 0.8);
//  - `ls -lR` of 10,000 items, already listed (goal: at least 0.5);
//  - 10,000 4 KiB files written with `cp -r` until every creation is delivered to the
//    extension, against `cp -r` into the bindfs (goal: at least 0.3).
// A ratio is bindfs's time over the view's. Needs root, /dev/fuse and bindfs.
//
//   bench_FileProviderViewBench [work folder]     (default: $TMPDIR or /tmp)

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fp/DomainManager.hpp"
#include "fp/HostControl.hpp"
#include "fp/Manager.hpp"
#include "fp/System.hpp"

#if !defined(VORNHALE_FP_TEST_HOST)
#error "the benchmark is told where fp-test-host is built"
#endif

namespace {

namespace fs = std::filesystem;
using namespace vornhale;

constexpr std::size_t bigSize = std::size_t{1} << 30;
constexpr int folders = 100;
constexpr int filesPerFolder = 99; // with the folders, 10,000 items
constexpr int writtenFiles = 10000;

void check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "file provider view bench: %s\n", what.c_str());
    std::exit(1);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void shell(const std::string& command) { check(std::system(command.c_str()) == 0, "failed: " + command); }

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void writeFile(const fs::path& path, std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(std::min<std::size_t>(1 << 17, (size + 7) / 8));
    std::ofstream out(path, std::ios::binary);
    for (std::size_t done = 0; done < size;) {
        for (auto& word : block) word = random();
        const auto bytes = std::min(size - done, block.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(bytes));
        done += bytes;
    }
    check(static_cast<bool>(out), "writing " + path.string());
}

std::size_t filesIn(const fs::path& folder) {
    std::error_code error;
    std::size_t count = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
    return count;
}

fs::path present(const fp::Domain& domain) {
    auto manager = fp::Manager::forDomain(domain);
    check(manager != nullptr, "no manager");
    std::promise<std::optional<fs::path>> answer;
    manager->getUserVisibleURL(fp::rootContainerItemIdentifier,
                               [&](std::optional<fs::path> url, std::optional<fp::Error>) { answer.set_value(url); });
    const auto url = answer.get_future().get();
    check(url.has_value(), "the domain has no view");
    return *url;
}

void report(const char* what, double view, double bindfs, double goal) {
    std::printf("%-46s view %.3f s, bindfs %.3f s, ratio %.2f (goal >= %.1f)\n", what, view, bindfs, bindfs / view,
                goal);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path(tmp && tmp[0] == '/' ? tmp : "/tmp");
    const auto work = base / ("vornhale-fpview-bench-" + std::to_string(::getpid()));
    const auto container = work / "container";
    const auto home = work / "home";
    fs::create_directories(home);
    ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    fp::System::setRoots(container / "FileProvider", home / "CloudStorage");
    fp::System::setHostProgram(VORNHALE_FP_TEST_HOST);

    // The extension's folder, and a plain folder with the same tree (hard links) under bindfs.
    const auto extension = container / "TestFolders" / "bench";
    fs::create_directories(extension);
    writeFile(extension / "big.bin", bigSize, 1);
    for (int f = 0; f < folders; ++f) {
        const auto folder = extension / "tree" / ("folder" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < filesPerFolder; ++i) writeFile(folder / ("file" + std::to_string(i)), 100, f * 1000 + i);
    }
    const auto plain = work / "plain";
    const auto bound = work / "bound";
    shell("cp -al " + quoted(extension) + " " + quoted(plain));
    fs::create_directories(bound);
    shell("bindfs " + quoted(plain) + " " + quoted(bound));

    const fp::Domain domain("bench", "Bench");
    fp::DomainManager::add(domain);
    const auto view = present(domain);

    // Reading: the view's copy is brought back first, then both are read from the page cache.
    shell("cat " + quoted(view / "big.bin") + " > /dev/null");
    shell("cat " + quoted(bound / "big.bin") + " > /dev/null");
    const double readView = seconds([&] { shell("cat " + quoted(view / "big.bin") + " > /dev/null"); });
    const double readBound = seconds([&] { shell("cat " + quoted(bound / "big.bin") + " > /dev/null"); });
    report("reading a materialized 1 GiB file", readView, readBound, 0.8);

    // Listing: each folder is listed by the extension at its first use, then the caches expire.
    shell("ls -lR " + quoted(view / "tree") + " > /dev/null");
    shell("ls -lR " + quoted(bound / "tree") + " > /dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const double listView = seconds([&] { shell("ls -lR " + quoted(view / "tree") + " > /dev/null"); });
    const double listBound = seconds([&] { shell("ls -lR " + quoted(bound / "tree") + " > /dev/null"); });
    report("ls -lR of 10,000 items", listView, listBound, 0.5);

    // Writing: until the extension holds every file.
    const auto small = work / "small";
    fs::create_directories(small);
    for (int i = 0; i < writtenFiles; ++i) writeFile(small / ("s" + std::to_string(i)), 4096, 7 + i);
    const double writeView = seconds([&] {
        shell("cp -r " + quoted(small) + " " + quoted(view / "small"));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (filesIn(extension / "small") < writtenFiles) {
            check(std::chrono::steady_clock::now() < deadline, "the creations were not delivered in 10 minutes");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const double writeBound = seconds([&] { shell("cp -r " + quoted(small) + " " + quoted(bound / "small")); });
    report("10,000 4 KiB files written until delivered", writeView, writeBound, 0.3);

    fp::DomainManager::remove(domain);
    shell("fusermount3 -u " + quoted(bound));
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
