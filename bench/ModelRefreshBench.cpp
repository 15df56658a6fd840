// The model's refresh over 200 kept folders, 20 of them mounted as real vornhale-fs volumes,
// against reading the same status files and /proc/self/mountinfo directly, over 60 steady
// rounds in which every folder's status is rewritten with only its time and a little free
// space changed, as the engines do each second; and how many notifications those refreshes
// send (the goal is none).
// Needs root and /dev/fuse for the volumes. They serve the folders' own directories, so the
// model sees them mounted as the folders', but run with a container of their own that keeps
// no folder: plain passthrough volumes with no engine, so the statuses stay as the benchmark
// writes them.
//
//   bench_ModelRefreshBench [work folder]     (default: $TMPDIR or /tmp)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Vornhale/Model/AppModel.hpp"
#include "bench/BenchStatus.hpp"
#include "core/config/ConfigStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "platform/Files.hpp"
#include "platform/Uuid.hpp"

#ifndef VORNHALE_FS_PROGRAM
#error "the benchmark is told where vornhale-fs is built"
#endif

namespace {

using namespace vornhale;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int folders = 200;
constexpr int mounted = 20;
constexpr int rounds = 60;

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int shell(const std::string& command) { return std::system(command.c_str()); }

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/tmp");
    const fs::path work = base / ("vornhale-model-bench-" + Uuid::random().lowerText());
    const fs::path container = work / "container";
    const fs::path served = work / "served"; // the volumes' own container: no folders, plain passthrough
    fs::create_directories(container / "Rooms");
    fs::create_directories(served);
    VornhalePaths::setContainerOverride(container);

    AppConfig config;
    ProviderConfig disk;
    disk.id = "disk";
    disk.name = "Disk";
    disk.settings = {{"path", (work / "storage").string()}};
    config.providers.emplace_back(disk, ProviderBilling::included);
    std::vector<RoomConfig> rooms;
    const Date start = iso8601::wholeSeconds(dateNow());
    for (int i = 0; i < folders; ++i) {
        const std::string id = Uuid::random().upperText();
        RoomConfig room(id, "Folder " + std::to_string(i), MountKind::fskit, (work / "places" / id).string(), {"disk"});
        fs::create_directories(room.path);
        files::makeDirectories(container / "Rooms" / id);
        files::writeFileAtomic(container / "Rooms" / id / "status.json", bench::statusOf(id, start, 200'000'000'000).encode());
        config.rooms.push_back(room);
    }
    ConfigStore::save(config, container / "config.json");

    std::vector<fs::path> places;
    for (int i = 0; i < mounted; ++i) {
        const RoomConfig& room = config.rooms[static_cast<std::size_t>(i)];
        fs::create_directories(container / "Rooms" / room.id / "tree");
        if (shell("VORNHALE_CONTAINER=" + quote(served.string()) + " " + quote(VORNHALE_FS_PROGRAM) + " " +
                  quote((container / "Rooms" / room.id).string()) + " " + quote(room.path)) != 0) {
            std::fprintf(stderr, "vornhale-fs could not mount %s\n", room.path.c_str());
            break;
        }
        places.emplace_back(room.path);
    }

    Date now = start + 1s;
    AppModel model(AppModel::Options{.clock = [&] { return now; }});
    model.loadConfig();
    model.refresh();
    int inMountTable = 0;
    for (const auto& [id, state] : model.mounts()) inMountTable += state.is<MountState::Mounted>() ? 1 : 0;

    // Each second every engine rewrites its status with a new time and a few megabytes more or
    // less of free space; then the model refreshes, timed against the same reads done directly.
    // Observers should hear nothing of it.
    int notifications = 0;
    model.observe([&](ModelProperty) { ++notifications; });
    double refreshTime = 0;
    double directTime = 0;
    std::size_t readBytes = 0;
    for (int round = 0; round < rounds; ++round) {
        now += 1s;
        const std::int64_t drift = (round % 2 == 0 ? 1 : -1) * 3'000'000;
        for (const auto& room : config.rooms)
            files::writeFileAtomic(container / "Rooms" / room.id / "status.json",
                                   bench::statusOf(room.id, now, 200'000'000'000 + drift).encode());
        const auto direct = [&] {
            for (const auto& room : config.rooms)
                readBytes += files::readText(container / "Rooms" / room.id / "status.json").size();
            readBytes += files::readText("/proc/self/mountinfo").size();
        };
        // Taking turns at reading the new files first.
        if (round % 2 == 0) {
            refreshTime += seconds([&] { model.refresh(); });
            directTime += seconds(direct);
        } else {
            directTime += seconds(direct);
            refreshTime += seconds([&] { model.refresh(); });
        }
    }
    std::printf("refresh over %d folders (%d mounted, %d seen)   %8.3f ms   direct reads %8.3f ms   ratio %.2f\n",
                folders, static_cast<int>(places.size()), inMountTable, 1e3 * refreshTime / rounds,
                1e3 * directTime / rounds, refreshTime / directTime);
    std::printf("notifications of %d steady refreshes                 %d\n", rounds, notifications);
    std::fflush(stdout);

    for (const auto& place : places) shell("fusermount3 -u " + quote(place.string()));
    VornhalePaths::setContainerOverride(std::nullopt);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
