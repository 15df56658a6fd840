// Bringing a File Provider domain's cloud-only files home, in one run, over a domain of the
// test extension (whose items are cloud-only in the view until read):
//  - FileProviderDomains::dataless(under:) over 100,000 entries of the view, against
//    `find <root> -type f` over the same entries (goal: a ratio of at least 0.3; each entry
//    costs the walk a getxattr);
//  - FileProviderDomains::download of 1,000 cloud-only 1 MiB files, against `cat` of 1,000
//    other such files one after another (goal: at least 1.5).
// A ratio is the other tool's time over ours. Needs root and /dev/fuse.
//
// It works in a fresh folder in $TMPDIR (or /tmp); what earlier steps left dirty in the page
// cache is written out before each download is timed.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "Vornhale/Model/FileProviderDomains.hpp"
#include "BenchCommand.hpp"
#include "BenchFolder.hpp"
#include "fp/DomainManager.hpp"
#include "fp/Manager.hpp"
#include "fp/System.hpp"

#if !defined(VORNHALE_FP_TEST_HOST)
#error "the benchmark is told where fp-test-host is built"
#endif

namespace {

namespace fs = std::filesystem;
using namespace vornhale;

constexpr int treeFolders = 1000;
constexpr int filesPerFolder = 99; // with the folders, 100,000 entries
constexpr int bigFiles = 1000;
constexpr std::size_t bigSize = std::size_t{1} << 20;

void check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "file provider domains bench: %s\n", what.c_str());
    std::exit(1);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void shell(const std::string& command) { check(std::system(command.c_str()) == 0, "failed: " + command); }

void writeFile(const fs::path& path, std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block((size + 7) / 8);
    for (auto& word : block) word = random();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
    check(static_cast<bool>(out), "writing " + path.string());
}

void report(const char* what, double ours, double theirs, const char* tool, double goal) {
    std::printf("%-50s ours %.3f s, %s %.3f s, ratio %.2f (goal >= %.1f)\n", what, ours, tool, theirs, theirs / ours,
                goal);
    std::fflush(stdout);
}

int measure(const fs::path& work) {
    const auto container = work / "container";
    const auto home = work / "home";
    fs::create_directories(home);
    ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    fp::System::setRoots(container / "FileProvider", home / "CloudStorage");
    fp::System::setHostProgram(VORNHALE_FP_TEST_HOST);

    const auto extension = container / "TestFolders" / "bench";
    for (int f = 0; f < treeFolders; ++f) {
        const auto folder = extension / "tree" / ("folder" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < filesPerFolder; ++i) writeFile(folder / ("file" + std::to_string(i)), 64, f * 1000 + i);
    }
    for (const char* side : {"ours", "cat"}) {
        fs::create_directories(extension / "big" / side);
        for (int i = 0; i < bigFiles; ++i)
            writeFile(extension / "big" / side / ("f" + std::to_string(i)), bigSize, static_cast<unsigned>(i));
    }

    const fp::Domain domain("bench", "Bench");
    fp::DomainManager::add(domain);
    const RoomConfig room("bench", "Bench", MountKind::fileProvider, (home / "Bench").string(), {});
    const auto view = FileProviderDomains::userVisibleURL(room);
    // Every folder listed once, so that both walks meet the same known entries.
    shell("ls -R " + quoted(view) + " > /dev/null");

    std::optional<std::vector<FileProviderDomains::Dataless>> found;
    const double walk = bench::timed([&] { found = FileProviderDomains::dataless(view / "tree"); });
    check(found && found->size() == static_cast<std::size_t>(treeFolders * filesPerFolder),
          "the walk found " + (found ? std::to_string(found->size()) : std::string("nothing")));
    const double find = bench::timed([&] { shell("find " + quoted(view / "tree") + " -type f > /dev/null"); });
    report("dataless(under:) over 100,000 entries", walk, find, "find", 0.3);

    std::vector<fs::path> files;
    for (int i = 0; i < bigFiles; ++i) files.push_back(view / "big" / "ours" / ("f" + std::to_string(i)));
    std::atomic<int> whole{0};
    // Each side fetches a gigabyte into the view's files: what the setup left dirty in the page
    // cache is written out first, so that neither side pays for the setup's write-back (the
    // first side to run would otherwise, and its time came out bimodal, 1.6 s or 4.4 s).
    ::sync();
    const double download = bench::timed([&] {
        FileProviderDomains::download(files, [] { return true; }, [&](const fs::path&) { ++whole; });
    });
    check(whole == bigFiles, "not every file came back: " + std::to_string(whole.load()));
    ::sync();
    const double cat = bench::timed([&] {
        shell("for f in " + quoted(view / "big" / "cat") + "/*; do cat \"$f\" > /dev/null; done");
    });
    report("download of 1,000 cloud-only 1 MiB files", download, cat, "cat", 1.5);

    fp::DomainManager::remove(domain);
    return 0;
}

} // namespace

int main() {
    return bench::inBenchFolder({.name = "vornhale-fpdomains-bench", .label = "file provider domains bench"}, measure);
}
