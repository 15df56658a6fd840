// The model's configuration and life cycle against a real container: config.json written by
// other processes, its lock, and the application lock held by a running model runner.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ModelFolders.hpp"
#include "core/config/FileLock.hpp"
#include "support/FaultyFileSystem.hpp"
#include "support/ManualClock.hpp"
#include "support/RoomRunnerProcess.hpp"

using namespace vornhale;
using namespace vornhale::testing;

namespace {

// Saves `change` of the stored configuration from a child process, as the command line
// would while the application runs; the child's exit code.
int saveFromAnotherProcess(const fs::path& container, const std::function<void(AppConfig&)>& change) {
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 0;
        try {
            VornhalePaths::setContainerOverride(container);
            const AppConfig base = ConfigStore::load(VornhalePaths::configURL());
            AppConfig mine = base;
            change(mine);
            ConfigStore::save(mine, base, VornhalePaths::configURL());
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ModelConfig : public ModelFolders {};

TEST_F(ModelConfig, AChangeSavedByAnotherProcessReachesConfig) {
    keep({folder("R1", "Docs")});
    model->observeConfigChanges();
    Notified notified(*model);

    ASSERT_EQ(saveFromAnotherProcess(container, [](AppConfig& c) { c.paused = true; }), 0);
    EXPECT_TRUE(eventually([&] { return model->config().paused; }));
    EXPECT_EQ(notified.of(ModelProperty::config), 1);

    // The model's next save merges against what it read, so the other process's change stays.
    auto mine = model->config();
    mine.rooms.front().name = "Papers";
    model->setConfig(mine);
    model->save();
    const AppConfig stored = ConfigStore::load(container / "config.json");
    EXPECT_TRUE(stored.paused);
    EXPECT_EQ(stored.rooms.front().name, "Papers");
}

TEST_F(ModelConfig, AChangeEqualToTheModelsNotifiesNobody) {
    keep({folder("R1", "Docs")});
    AppConfig changed = model->config();
    changed.rooms.front().policy.keepRecentDays = 3;
    model->setConfig(changed); // the same change in memory, not saved by the model
    Notified notified(*model);

    ASSERT_EQ(saveFromAnotherProcess(container, [](AppConfig& c) { c.rooms.front().policy.keepRecentDays = 3; }), 0);
    model->configDidChange(); // what the notification's handler runs
    EXPECT_EQ(model->config(), changed);
    EXPECT_EQ(notified.total(), 0);

    // The reload took the stored file as its base: saving now writes nothing new and notifies nobody.
    model->save();
    EXPECT_EQ(notified.total(), 0);
    EXPECT_FALSE(model->lastError());
}

// The container on a disk whose syncs fail: config.json cannot be made durable, so the save
// fails. (A lock file that cannot be taken does not fail a save: it goes on without the lock.)
class ModelOnAFailingDisk : public ModelFolders {
protected:
    std::unique_ptr<FaultyFileSystem> disk;

    void SetUp() override {
        VORNHALE_REQUIRE_PEER(FaultyFileSystem::possible(), "FUSE for the failing disk");
        ModelFolders::SetUp();
        fs::create_directories(dir / "backing");
        fs::create_directories(dir / "disk");
        disk = std::make_unique<FaultyFileSystem>(dir / "backing", dir / "disk");
        container = disk->path() / "container";
        fs::create_directories(container / "Rooms");
        VornhalePaths::setContainerOverride(container);
    }
    void TearDown() override {
        ModelFolders::TearDown();
        disk.reset();
    }
};

TEST_F(ModelOnAFailingDisk, AFailedSaveKeepsTheChangeForTheNextSave) {
    keep({folder("R1", "Docs")});
    AppConfig changed = model->config();
    changed.rooms.front().name = "Papers";
    model->setConfig(changed);

    disk->failFileSyncs(EIO);
    model->save();
    ASSERT_TRUE(model->lastError().has_value());
    EXPECT_FALSE(model->lastError()->empty());
    EXPECT_EQ(model->config().rooms.front().name, "Papers");
    EXPECT_EQ(ConfigStore::load(container / "config.json").rooms.front().name, "Docs");

    disk->failFileSyncs(0);
    const std::string failure = *model->lastError();
    model->save();
    EXPECT_EQ(ConfigStore::load(container / "config.json").rooms.front().name, "Papers");
    EXPECT_EQ(model->lastError(), failure) << "a save never clears lastError";
}

TEST_F(ModelConfig, DiscardingAFolderRemovesItAndItsDirectory) {
    keep({folder("R1", "Docs"), folder("R2", "Music")});
    files::writeFileAtomic(layout("R1").status(), "{}");
    model->discardFolder("R1");
    EXPECT_FALSE(model->config().room("R1"));
    EXPECT_FALSE(ConfigStore::load(container / "config.json").room("R1"));
    EXPECT_FALSE(fs::exists(layout("R1").root));
    EXPECT_TRUE(ConfigStore::load(container / "config.json").room("R2"));

    model->discardFolder("R2"); // without a directory it still leaves the configuration
    fs::remove_all(layout("R2").root);
    EXPECT_FALSE(ConfigStore::load(container / "config.json").room("R2"));
}

TEST_F(ModelConfig, ALocationIsTheMountPointWhenKnownElseThePlace) {
    const RoomConfig docs = folder("R1", "Docs");
    keep({docs});
    EXPECT_EQ(model->location(docs), fs::path(docs.path));
}

// ---- The window application's start, played by the model runner.

class ModelRunnerProcess {
public:
    ModelRunnerProcess(const fs::path& container, const fs::path& output) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
            ::execl(VORNHALE_MODEL_RUNNER, VORNHALE_MODEL_RUNNER, "--container", container.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~ModelRunnerProcess() {
        if (pid_ > 0) stop(SIGKILL);
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    int stop(int signal) {
        ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// The line a model runner prints once started, telling whether it took app.lock.
std::string startedLine(bool appLock) {
    return std::string("{\"appLock\":") + (appLock ? "true" : "false") + ",\"started\":true}\n";
}

TEST_F(ModelConfig, ASecondModelRunnerRunsWithoutTheApplicationLock) {
    keep({folder("R1", "Docs")});
    const fs::path lock = container / "app.lock";
    const auto said = [&](const char* name) {
        return fs::exists(dir / name) ? readText(dir / name) : std::string();
    };
    ModelRunnerProcess first(container, dir / "first.log");
    ASSERT_TRUE(eventually([&] { return !said("first.log").empty(); }));
    EXPECT_EQ(said("first.log"), startedLine(true));
    EXPECT_TRUE(FileLock::isHeld(lock));

    ModelRunnerProcess second(container, dir / "second.log");
    ASSERT_TRUE(eventually([&] { return !said("second.log").empty(); }));
    EXPECT_EQ(said("second.log"), startedLine(false));

    EXPECT_EQ(first.stop(SIGTERM), 0);
    // Only the first held the lock: with it gone the lock is free, though the second runs on.
    EXPECT_TRUE(second.running());
    EXPECT_FALSE(FileLock::isHeld(lock));
    EXPECT_EQ(second.stop(SIGINT), 0);
}

} // namespace
