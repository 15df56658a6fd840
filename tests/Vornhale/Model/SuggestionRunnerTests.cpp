// The worth-keeping scan as the application's start runs it: the model runner over a real home
// folder with big aged files, one folder beside a kept folder that vornhale-fs serves on a real
// FUSE mount.
#include "ScanTree.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "core/config/ConfigStore.hpp"
#include "platform/Bookmark.hpp"
#include "Vornhale/Model/MountedVolume.hpp"
#include "platform/MountInfo.hpp"
#include "platform/Uuid.hpp"
#include "support/PortalChooser.hpp"

namespace vornhale::testing {
namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool mountedAt(const fs::path& place) {
    for (const MountEntry& entry : currentMounts())
        if (entry.mountPoint == place.string()) return true;
    return false;
}

// The runner's next line, parsed; null when none comes in time.
nlohmann::json nextLine(LineProcess& runner) {
    const std::string text = runner.line();
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(text);
}

// The lines the runner printed up to and with its start.
std::vector<nlohmann::json> untilStarted(LineProcess& runner) {
    std::vector<nlohmann::json> lines;
    for (;;) {
        nlohmann::json line = nextLine(runner);
        if (line.is_null()) {
            ADD_FAILURE() << "the model runner never said it started";
            return lines;
        }
        lines.push_back(line);
        if (line.contains("started")) return lines;
    }
}

TEST(SuggestionRunner, AStartWithADueRecordScansTheHomeFolderAndAStartWithinADayScansNothing) {
    VORNHALE_REQUIRE_PEER(::access("/dev/fuse", R_OK | W_OK) == 0, "/dev/fuse");
    ScanTree tree;
    tree.old("Media/film.bin", 600'000'000);
    tree.old("Work/Footage/take.bin", 600'000'000);
    const fs::path container = tree.outside() / "container";
    const std::string id = Uuid::random().upperText();
    // A volume of an id of its own: a plain passthrough, whatever the configuration says.
    const fs::path resource = container / "Rooms" / Uuid::random().upperText();
    fs::create_directories(resource / "tree");
    const fs::path kept = tree.root() / "Work" / "Kept";
    fs::create_directories(kept);

    AppConfig config;
    config.rooms.push_back(RoomConfig(id, "Kept", MountKind::fileProvider, kept.string(), {}));
    ConfigStore::save(config, container / "config.json");
    SuggestionScan due;
    due.root = tree.root().string();
    due.rootBookmark = Bookmark::create(tree.root(), Bookmark::Scope::securityScoped).encode();
    due.scannedAt = dateNow() - std::chrono::hours(48);
    due.complete = true;
    due.dismissed = {"/nowhere"};
    due.write(container / "suggestions.json");

    const std::vector<std::pair<std::string, std::string>> environment = {
        {"HOME", tree.root().string()}, {"VORNHALE_CONTAINER", container.string()}};
    // The kept folder served on a FUSE mount of its own, as vornhale-fs serves it.
    const pid_t volume = ::fork();
    if (volume == 0) {
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(VORNHALE_FS_PROGRAM, VORNHALE_FS_PROGRAM, "-f", resource.c_str(), kept.c_str(), nullptr);
        ::_exit(127);
    }
    struct Unmount {
        fs::path place;
        pid_t pid;
        ~Unmount() {
            run("fusermount3 -u " + shellQuote(place.string()) + " 2>/dev/null");
            if (!eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(60))) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            if (mountedAt(place)) ::umount2(place.c_str(), MNT_DETACH);
        }
    } unmount{kept, volume};
    ASSERT_TRUE(eventually([&] { return mountedAt(kept); }));

    const std::vector<std::string> argv = {VORNHALE_MODEL_RUNNER, "--container", container.string()};
    {
        LineProcess runner(argv, environment);
        const auto lines = untilStarted(runner);
        // The run begins within the start, before the runner says it started.
        EXPECT_THAT(lines, ::testing::Contains(nlohmann::json{{"lookingForFolders", true}}));
        // Other properties the first ticks change may come first on a loaded machine.
        nlohmann::json line = nextLine(runner);
        while (line.is_object() && !line.contains("lookingForFolders")) line = nextLine(runner);
        EXPECT_EQ(line, (nlohmann::json{{"lookingForFolders", false}}));
    }
    const auto scanned = SuggestionScan::read(container / "suggestions.json");
    ASSERT_TRUE(scanned);
    EXPECT_GT(scanned->scannedAt, due.scannedAt);
    EXPECT_TRUE(scanned->complete);
    EXPECT_EQ(scanned->dismissed, due.dismissed);
    EXPECT_EQ(scanned->rootBookmark, due.rootBookmark);
    std::vector<std::string> paths;
    for (const auto& s : scanned->suggestions) paths.push_back(s.path);
    EXPECT_THAT(paths, ::testing::UnorderedElementsAre(tree.path("Media"), tree.path("Work/Footage")));
    EXPECT_FALSE(fs::exists(container / "suggestions-progress.plist"));

    const std::string before = readText(container / "suggestions.json");
    {
        LineProcess runner(argv, environment);
        const auto lines = untilStarted(runner);
        for (const auto& line : lines) EXPECT_FALSE(line.contains("lookingForFolders")) << line.dump();
    }
    EXPECT_EQ(readText(container / "suggestions.json"), before);
    EXPECT_FALSE(fs::exists(container / "suggestions-progress.plist"));
}

} // namespace
} // namespace vornhale::testing
