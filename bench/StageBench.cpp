// The snapshot stage as a whole process: the wall time of `Vornhale --snapshot` over an empty
// container against the sum of the fixed waits the run is made of, measured in the same run:
// 90 captures of 1.2 s, 18 stability settles of 1.6 s and the navigation walk's 7.3 s, 144.1 s
// in all. The ratio is our time over that sum (goal: at most 1.3); what lies above 1 is the
// building, laying out, painting and encoding of the pictures.
//
//   bench_StageBench [work folder]     (default: $TMPDIR or /tmp)

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/BenchCommand.hpp"
#include "platform/Files.hpp"

#if !defined(VORNHALE_APP)
#error "the benchmark is told where Vornhale is built"
#endif

namespace {

namespace fs = std::filesystem;

constexpr double captureWait = 1.2;
constexpr int captures = 90; // 43 scenes and the window and panel for the website, in two appearances
constexpr double settleWait = 1.6;
constexpr int settles = 18; // six surfaces, three steps
constexpr double walkWaits = 7.3;

} // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path work = fs::path(argc > 1 ? argv[1] : (tmp ? tmp : "/tmp")) / "vornhale-stage-bench";
    fs::remove_all(work);
    fs::create_directories(work / "container");
    ::setenv("VORNHALE_CONTAINER", (work / "container").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("TZ", "UTC", 1);

    const double waits = captures * captureWait + settles * settleWait + walkWaits;
    const std::string command = std::string("'") + VORNHALE_APP + "' --snapshot '" + (work / "shots").string() +
                                "' > /dev/null 2> '" + (work / "stderr").string() + "'";
    int status = 0;
    const double ours = vornhale::bench::timed([&] { status = std::system(command.c_str()); });
    std::printf("%-40s %8.1f s   %-26s %8.1f s   ratio %.2f (goal <= 1.3)\n", "Vornhale --snapshot", ours,
                "its fixed waits", waits, ours / waits);
    // A run that stopped early waited less than the sum: its ratio says nothing.
    if (status != 0) std::printf("the run failed (%d): %s", status, vornhale::files::readText(work / "stderr").c_str());
    fs::remove_all(work);
    return status == 0 ? 0 : 1;
}
