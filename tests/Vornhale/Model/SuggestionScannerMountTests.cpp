// The worth-keeping scan over trees with other file systems inside: a tmpfs, a bind mount, and
// FUSE volumes whose servers are stopped, one of them a kept folder's vornhale-fs.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScanTree.hpp"
#include "Vornhale/Model/MountedVolume.hpp"
#include "platform/Uuid.hpp"
#include "support/TmpfsMount.hpp"

namespace vornhale::testing {
namespace {

bool mountedAt(const std::filesystem::path& place) {
    for (const MountEntry& entry : currentMounts())
        if (entry.mountPoint == place.string()) return true;
    return false;
}

bool eventually(const std::function<bool()>& test) {
    for (int i = 0; i < 200; ++i) {
        if (test()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A bind mount for the life of the object.
class BindMount {
public:
    BindMount(const std::filesystem::path& from, const std::filesystem::path& at) : at_(at) {
        std::filesystem::create_directories(at);
        if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) throwErrno("bind mount " + at.string());
    }
    ~BindMount() { ::umount2(at_.c_str(), MNT_DETACH); }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

private:
    std::filesystem::path at_;
};

// A FUSE server run in the foreground by this test, so that it can be stopped and ended by its id.
class FuseServer {
public:
    FuseServer(const std::vector<std::string>& argv, const std::filesystem::path& place,
               const std::vector<std::pair<std::string, std::string>>& environment = {})
        : place_(place) {
        std::filesystem::create_directories(place);
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~FuseServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        run("fusermount3 -u " + shellQuote(place_.string()) + " 2>/dev/null");
        if (!eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; })) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (mountedAt(place_)) ::umount2(place_.c_str(), MNT_DETACH);
    }
    FuseServer(const FuseServer&) = delete;
    FuseServer& operator=(const FuseServer&) = delete;

    bool awaitMounted() const {
        return eventually([&] { return mountedAt(place_) || ::waitpid(pid_, nullptr, WNOHANG) == pid_; }) &&
               mountedAt(place_);
    }
    void stop() const { ::kill(pid_, SIGSTOP); }
    void resume() const { ::kill(pid_, SIGCONT); }

private:
    std::filesystem::path place_;
    pid_t pid_ = -1;
};

// The scan on its own thread: a scan that touched a stopped server would never return, so after
// a generous wait the server is let go again and the test fails instead of hanging.
SuggestionScanner::Outcome scanBeside(const FuseServer& server, const std::filesystem::path& root,
                                      const std::vector<std::string>& kept = {}) {
    auto running = std::async(std::launch::async, [&] { return scanAll(root, kept); });
    if (running.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the scan waited on a stopped file-system server";
        server.resume();
    }
    return running.get();
}

TEST(SuggestionMounts, ATmpfsInsideTheTreeIsNotCounted) {
    VORNHALE_REQUIRE_PEER(TmpfsMount::possible(), "root, to mount a tmpfs");
    ScanTree tree;
    // Counted, the tmpfs's file would lift the folder over the threshold.
    ASSERT_LT(tree.old("work/own.bin", justUnder), SuggestionScanner::suggestionThreshold);
    TmpfsMount tmpfs(tree.root() / "work" / "scratch");
    ScanTree::fileAt(tmpfs.path() / "data.bin", 1 << 20, 30 * days, 30 * days);
    ASSERT_GE(ScanTree::allocated(tmpfs.path() / "data.bin") + ScanTree::allocated(tree.root() / "work" / "own.bin"),
              SuggestionScanner::suggestionThreshold);
    EXPECT_TRUE(scanAll(tree.root()).suggestions.empty());
    // Through a link to the root the mount table's names still match.
    std::filesystem::create_directory_symlink(tree.root(), tree.outside() / "alias");
    EXPECT_TRUE(scanAll(tree.outside() / "alias").suggestions.empty());
}

TEST(SuggestionMounts, ABindMountInsideTheTreeIsNotCounted) {
    VORNHALE_REQUIRE_PEER(TmpfsMount::possible(), "root, to bind a folder");
    ScanTree tree;
    ASSERT_LT(tree.old("work/own.bin", justUnder), SuggestionScanner::suggestionThreshold);
    ScanTree::fileAt(tree.outside() / "elsewhere" / "data.bin", 1 << 20, 30 * days, 30 * days);
    BindMount bind(tree.outside() / "elsewhere", tree.root() / "work" / "bound");
    EXPECT_TRUE(scanAll(tree.root()).suggestions.empty());
}

TEST(SuggestionMounts, AStoppedBindfsServerInsideTheTreeDoesNotStopTheScan) {
    VORNHALE_REQUIRE_PEER(::access("/dev/fuse", R_OK | W_OK) == 0, "/dev/fuse");
    VORNHALE_REQUIRE_PEER(run("command -v bindfs").exitCode == 0, "bindfs");
    ScanTree tree;
    tree.old("other/data.bin", justOver);
    ASSERT_LT(tree.old("work/own.bin", justUnder), SuggestionScanner::suggestionThreshold);
    ScanTree::fileAt(tree.outside() / "source" / "data.bin", 1 << 20, 30 * days, 30 * days);
    const std::filesystem::path place = tree.root() / "work" / "bound";
    FuseServer bindfs({"bindfs", "-f", (tree.outside() / "source").string(), place.string()}, place);
    ASSERT_TRUE(bindfs.awaitMounted());
    bindfs.stop();
    const auto outcome = scanBeside(bindfs, tree.root());
    EXPECT_TRUE(outcome.complete);
    EXPECT_THAT(pathsOf(outcome.suggestions), ::testing::ElementsAre(tree.path("other")));
}

// A kept folder served by vornhale-fs is a mount point: its parent must still learn that it
// holds a kept folder, and the stopped server must never be asked anything.
TEST(SuggestionMounts, AKeptFuseFolderMakesItsParentHoldAKeptFolderEvenWithItsServerStopped) {
    VORNHALE_REQUIRE_PEER(::access("/dev/fuse", R_OK | W_OK) == 0, "/dev/fuse");
    ScanTree tree;
    for (int i = 0; i < 4; ++i) tree.old("work/own" + std::to_string(i) + ".bin", justOver);
    tree.old("work/other/data.bin", justOver);
    const std::filesystem::path container = tree.outside() / "container";
    const std::string id = Uuid::random().upperText();
    const std::filesystem::path resource = container / "Rooms" / id;
    std::filesystem::create_directories(resource / "tree");
    const std::filesystem::path place = tree.root() / "work" / "kept";
    FuseServer volume({VORNHALE_FS_PROGRAM, "-f", resource.string(), place.string()}, place,
                      {{"VORNHALE_CONTAINER", container.string()}});
    ASSERT_TRUE(volume.awaitMounted());
    volume.stop();
    const auto outcome = scanBeside(volume, tree.root(), {place.string()});
    EXPECT_TRUE(outcome.complete);
    EXPECT_THAT(pathsOf(outcome.suggestions), ::testing::ElementsAre(tree.path("work/other")));
}

} // namespace
} // namespace vornhale::testing
