// A folder's notices over real vornhale-fs mounts: "Mount" in a notice mounts the folder (the
// mount table agrees) or shows why it could not, and the previous-build row follows the build
// that serves the folder through a remount.
#include <csignal>
#include <thread>

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "ViewsFixture.hpp"
#include "Vornhale/Model/FolderUsage.hpp"
#include "Vornhale/Model/MountedVolume.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "Vornhale/Views/FolderNotices.hpp"
#include "Vornhale/Views/FolderRemedy.hpp"
#include "core/config/FileLock.hpp"
#include "core/engine/BuildStamp.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;

namespace {

// Polls until the condition holds or the bound runs out, and handles Qt events between polls so
// that queued model and widget work can go on in this thread. The condition is asked before the
// clock, so one that already holds passes whatever the bound.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Runs each test against a real mount. Its setup changes state that belongs to the whole process
// (HOME, VORNHALE_CONTAINER, the current FileSystemSetup), so whatever is added to SetUp needs its
// counterpart in TearDown.
class Mounts : public ViewsFixture {
protected:
    fs::path home = dir / "home";
    std::optional<std::string> oldHome;

    void SetUp() override {
        ViewsFixture::SetUp();
        // Copied into a string, since the pointer from getenv may not outlive the setenv below.
        if (const char* value = std::getenv("HOME")) oldHome = value;
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        // vornhale-fs finds the same container.
        ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
        FileSystemSetup::current() =
            FileSystemSetup{.program = fs::path(VORNHALE_FS_PROGRAM), .attemptWait = std::chrono::milliseconds(20)};
        configure({disk(storage)}, {});
    }
    void TearDown() override {
        // A mount asked for by a click ends before the volumes are taken away.
        model->awaitTasks();
        // The mount table is asked about each room, so a folder the test has already unmounted is
        // passed over.
        for (const auto& room : model->config().rooms)
            if (auto at = mountedVolume(room)) run("fusermount3 -u " + shellQuote(at->string()));
        // Waits for each room's fs.lock to be let go before the fixture is taken down. The result
        // is dropped: a lock still held after 60 s delays the teardown but fails nothing.
        for (const auto& room : model->config().rooms)
            eventually([&] { return !FileLock::isHeld(layout(room.id).root / "fs.lock"); });
        FileSystemSetup::current() = FileSystemSetup{};
        setInstalledFileSystemSource(std::nullopt, nullptr);
        ::unsetenv("VORNHALE_CONTAINER");
        if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
        ViewsFixture::TearDown();
    }

    // Keeps home/Work on the one configured storage and returns a copy of the room's entry. The
    // copy does not follow later edits; the tests use it for its id and path.
    RoomConfig keepWork() {
        const auto id = model->keepFolder("Work", MountKind::fskit, (home / "Work").string(), {"disk"}, false,
                                          std::nullopt, {});
        settle();
        return *model->config().room(id);
    }
    // Refreshes the model first, so the text belongs to the folder's state now. An empty string
    // means there is no notice.
    std::string noticeText(const RoomConfig& room) {
        model->refresh();
        settle();
        return folderNotices::stateText(model->state(room)).toStdString();
    }
    static QAbstractButton* buttonIn(QWidget* widget) { return widget->findChild<QAbstractButton*>(); }
};

TEST_F(Mounts, MountInTheNoticeMountsTheFolderOrShowsWhyItCouldNot) {
    const RoomConfig room = keepWork();
    ASSERT_TRUE(mountedVolume(room));
    EXPECT_EQ(noticeText(room), "") << "a mounted folder has no notice";

    // The check on the next line does not poll, so the volume has to be gone when unmountFolder
    // returns.
    model->unmountFolder(room.id);
    ASSERT_FALSE(mountedVolume(room));
    ASSERT_EQ(noticeText(room), "This folder is not mounted: its place is empty until it is.");
    std::unique_ptr<QWidget> notice(folderNotices::stateNotice(*bridge, room, model->state(room)));
    ASSERT_NE(notice, nullptr);
    // The simulated click goes to the button's centre, so the notice is given a size and shown
    // before it.
    notice->resize(600, 60);
    notice->show();
    QTest::mouseClick(buttonIn(notice.get()), Qt::LeftButton);
    // Asks both the mount table and the model's own record, since the two need not change at the
    // same moment.
    ASSERT_TRUE(eventually([&] { return mountedVolume(room) && model->mounts().at(room.id) == MountState::mounted(); }))
        << folderNotices::stateText(model->state(room)).toStdString();
    EXPECT_EQ(noticeText(room), "");

    // A place that is no longer a folder cannot be mounted over: the notice says so.
    model->unmountFolder(room.id);
    // Must follow the unmount: with the volume still mounted, remove_all would delete the folder's
    // files through it.
    fs::remove_all(room.path);
    writeText(room.path, "not a folder");
    notice.reset(folderNotices::stateNotice(*bridge, room, model->state(room)));
    ASSERT_NE(notice, nullptr);
    notice->show();
    QTest::mouseClick(buttonIn(notice.get()), Qt::LeftButton);
    // The mount is expected to fail, so there is no change in the mount table to poll for; the
    // test waits for the task to end instead.
    model->awaitTasks();
    EXPECT_FALSE(mountedVolume(room));
    EXPECT_EQ(noticeText(room), "This folder is kept by Vornhale. Its files won’t appear at the original location until it "
                                "mounts. The folder could not be mounted: " + room.path + " is not a folder.");
}

// The row is followed through three stages: hidden while the serving engine runs the installed
// build, shown once the installed file has changed, and hidden again after the remount.
TEST_F(Mounts, ThePreviousBuildRowFollowsTheBuildThatServesTheFolderThroughARemount) {
    // The installed vornhale-fs is a copy of the build's, started through a script that waits
    // while a hold file lies there, so that the remount's mounting can be seen.
    const fs::path installed = dir / "installed" / "vornhale-fs";
    fs::create_directories(installed.parent_path());
    fs::copy_file(VORNHALE_FS_PROGRAM, installed);
    const fs::path hold = dir / "hold";
    const fs::path starter = dir / "installed" / "start-vornhale-fs";
    // The wait ends after 1200 rounds of 0.05 s, about 60 s, so a hold file left by a failed test
    // cannot keep the script waiting for good. With exec the server takes over the shell's
    // process, so no extra process stays between them.
    writeText(starter, "#!/bin/sh\n"
                       "n=0\n"
                       "while [ -e " + shellQuote(hold.string()) + " ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
                       "exec " + shellQuote(installed.string()) + " \"$@\"\n");
    fs::permissions(starter, fs::perms::owner_all);
    FileSystemSetup::current().program = starter;
    // The program to start is the script, but the installed source is the binary itself, whose
    // stamp the last check compares. Both are set before keepWork, which mounts the folder.
    setInstalledFileSystemSource(installed, nullptr);

    const RoomConfig room = keepWork();
    PreviousBuildRow row(*bridge, room);
    row.resize(700, 50);
    row.show();
    // The process id in the folder's last status, or 0 while there is none, so it can be compared
    // without a check for a missing entry.
    const auto engine = [&] {
        const auto statuses = model->statuses();
        const auto status = statuses.find(room.id);
        return status == statuses.end() ? 0 : status->second.pid;
    };
    ASSERT_TRUE(eventually([&] {
        model->refresh();
        return engine() != 0 && model->isRunning(room.id);
    }));
    settle();
    EXPECT_TRUE(row.isHidden()) << "the folder runs the installed build";

    // An update installs a newer vornhale-fs.
    ASSERT_EQ(run("touch -d @1700000300 " + shellQuote(installed.string())).exitCode, 0);
    setInstalledFileSystemSource(installed, nullptr);
    model->refresh();
    settle();
    row.follow();
    ASSERT_FALSE(row.isHidden());
    auto* remount = qobject_cast<QAbstractButton*>(row.remountButton());
    ASSERT_TRUE(remount->isEnabled());
    // Kept so that the wait after the remount can tell the new server's status from the old one's.
    const pid_t first = engine();

    // The hold file has to lie there before the click, or the new server could start at once and
    // the mounting state might never be seen.
    writeText(hold, "");
    QTest::mouseClick(remount, Qt::LeftButton);
    // While the new server is held back the folder is mounting, and the window is not.
    EXPECT_TRUE(eventually([&] {
        // The count is asked first because at() throws for a room without an entry.
        return model->mounts().count(room.id) && model->mounts().at(room.id) == MountState::mounting() &&
               !mountedVolume(room);
    }));
    row.follow();
    EXPECT_FALSE(remount->isEnabled());
    fs::remove(hold);

    ASSERT_TRUE(eventually([&] {
        model->refresh();
        // A changed process id alone is not enough: the new engine must also count as running and
        // the model must record the volume as mounted.
        return engine() != first && model->isRunning(room.id) && model->mounts().at(room.id) == MountState::mounted();
    })) << "the remount's new engine reports";
    row.follow();
    EXPECT_TRUE(row.isHidden()) << "the new engine runs the installed build";
    EXPECT_TRUE(remount->isEnabled());
    EXPECT_EQ(model->statuses().at(room.id).build, BuildStamp::of(installed));
}

TEST_F(Mounts, AServerThatStopsAnsweringShowsTheFolderAsStartingUntilItRunsAgain) {
    const RoomConfig room = keepWork();
    const auto engine = [&] {
        const auto statuses = model->statuses();
        const auto status = statuses.find(room.id);
        return status == statuses.end() ? 0 : status->second.pid;
    };
    // The argument is passed for its type alone: decltype picks the state to wait for, and the
    // value's contents are not compared.
    const auto shows = [&](auto wanted) {
        return eventually([&] {
            model->refresh();
            settle();
            return model->state(room).is<decltype(wanted)>();
        });
    };
    ASSERT_TRUE(shows(FolderState::UpToDate{})) << model->state(room).statusText();
    const pid_t server = engine();
    // Needed before the signal below, because kill with process id 0 would stop the test's own
    // process group.
    ASSERT_GT(server, 0);
    // Stopped, its engine writes no status any more, which soon reads as stale.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    // The result is stored rather than asserted here, so that SIGCONT is sent before a failed
    // assertion can leave the test. A server left stopped could not end in TearDown.
    const bool starting = shows(FolderState::Starting{});
    ::kill(server, SIGCONT);
    ASSERT_TRUE(starting) << model->state(room).statusText();
    EXPECT_EQ(model->state(room).statusText(), "Starting\u2026");
    // Nothing is remounted in between: continuing the server is all the test does to bring the
    // state back.
    EXPECT_TRUE(shows(FolderState::UpToDate{})) << model->state(room).statusText();
}

} // namespace
