// A kept folder's page over a real vornhale-fs mount whose engine serves it: the free-up and
// upload buttons send work the engine carries out, the menu mounts and unmounts the volume,
// the storage order and the free-after choice reach the engine through config.json, and a
// change the command line makes from another process redraws the page.
#include <QAbstractButton>
#include <QMenu>

#include <gtest/gtest.h>

#include "FolderPageFixture.hpp"
#include "Vornhale/Model/MountedVolume.hpp"
#include "Vornhale/Model/VolumeMount.hpp"
#include "Vornhale/UI/ActionButton.hpp"
#include "Vornhale/UI/DetailHeader.hpp"
#include "Vornhale/UI/IconButton.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/Toggle.hpp"
#include "Vornhale/UI/ValueMenu.hpp"
#include "Vornhale/Views/FolderRulesSettings.hpp"
#include "Vornhale/Views/FolderStorageSettings.hpp"
#include "core/config/FileLock.hpp"
#include "platform/Formatters.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;

namespace {

using Ids = std::vector<std::string>;
constexpr std::size_t big = 600 * 1024; // above the size below which files stay

class PageOverEngine : public FolderPageFixture {
protected:
    fs::path far = dir / "far";

    void SetUp() override {
        FolderPageFixture::SetUp();
        // vornhale-fs and the command line find the same container.
        ::setenv("VORNHALE_CONTAINER", container.c_str(), 1);
        FileSystemSetup::current() =
            FileSystemSetup{.program = fs::path(VORNHALE_FS_PROGRAM), .attemptWait = std::chrono::milliseconds(20)};
        fs::create_directories(far);
        configure({disk(storage), diskEntry("far", far, "Far")}, {});
    }
    void TearDown() override {
        model->stopObservingConfigChanges();
        // A mount asked for from the menu ends before the volumes are taken away.
        model->awaitTasks();
        window.reset();
        for (const auto& room : model->config().rooms)
            if (auto at = mountedVolume(room)) run("fusermount3 -u " + shellQuote(at->string()));
        for (const auto& room : model->config().rooms)
            eventually([&] { return !FileLock::isHeld(layout(room.id).root / "fs.lock"); });
        FileSystemSetup::current() = FileSystemSetup{};
        ::unsetenv("VORNHALE_CONTAINER");
        FolderPageFixture::TearDown();
    }

    RoomConfig keepWork() {
        const auto id = model->keepFolder("Work", MountKind::fskit, (home / "Work").string(), {"disk"}, false,
                                          std::nullopt, {});
        settle();
        const RoomConfig room = *model->config().room(id);
        EXPECT_TRUE(mountedVolume(room));
        EXPECT_TRUE(refreshUntil([&] { return model->isRunning(room.id); }));
        return room;
    }
    // A file written through the mount, last changed two hours ago so that it may upload at once.
    static void put(const RoomConfig& room, const std::string& name, std::size_t size) {
        const fs::path file = fs::path(room.path) / name;
        writeText(file, std::string(size, 'w'));
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    std::string query(const RoomConfig& room, const std::string& sql) {
        return sqliteReadOnly(layout(room.id).database(), sql).output;
    }
    bool refreshUntil(const std::function<bool()>& condition) {
        return eventually([&] {
            model->refresh();
            settle();
            return condition();
        }, 180s);
    }
    RoomStatus statusOf(const RoomConfig& room) const { return model->statuses().at(room.id); }
    std::int64_t storedAt(const RoomConfig& room, const std::string& provider) const {
        const auto statuses = model->statuses();
        const auto status = statuses.find(room.id);
        if (status == statuses.end()) return 0;
        const auto found = status->second.providers.find(provider);
        return found == status->second.providers.end() ? 0 : found->second.storedBytes;
    }
    static void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << tip(button);
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
};

TEST_F(PageOverEngine, UploadNowAndTheFreeUpButtonSendWorkTheEngineCarriesOut) {
    const RoomConfig room = keepWork();
    FolderPage* page = show(room.id);
    // Written while the page shows: they wait to upload, and Upload Now asks for them.
    put(room, "a.bin", big);
    put(room, "b.bin", big);
    ASSERT_TRUE(refreshUntil([&] { return statusOf(room).totals.pendingFiles == 2; }))
        << query(room, "SELECT path, state FROM files");
    ASSERT_TRUE(page->uploadButton()->phase().is<ActionPhase::Ready>()) << toString(page->uploadButton()->phase());
    click(page->uploadButton());
    ASSERT_EQ(model->requests().count(room.id), 1u) << model->lastError().value_or("");
    EXPECT_EQ(model->requests().at(room.id).front().action, FolderRequest::Action::upload);
    EXPECT_EQ(page->uploadButton()->accessibleName().toStdString(), "Uploading…");
    ASSERT_TRUE(refreshUntil([&] { return query(room, "SELECT count(*) FROM files WHERE state = 1") == "2"; }))
        << query(room, "SELECT path, state FROM files");
    ASSERT_TRUE(refreshUntil([&] { return page->uploadButton()->phase().is<ActionPhase::Done>(); }))
        << toString(page->uploadButton()->phase());
    EXPECT_EQ(page->uploadButton()->accessibleName().toStdString(), "Uploaded");
    EXPECT_EQ(tip(page->uploadButton()), "Nothing waits to upload.");

    // Large uploaded files: the ordinary free, which the engine carries out.
    ASSERT_TRUE(refreshUntil([&] { return page->freeUpButton()->phase().is<ActionPhase::Ready>(); }))
        << toString(page->freeUpButton()->phase());
    EXPECT_EQ(page->freeUpButton()->text().toStdString(), "Free Up Space");
    click(page->freeUpButton());
    ASSERT_EQ(model->requests().count(room.id), 1u);
    EXPECT_FALSE(model->requests().at(room.id).front().all);
    EXPECT_FALSE(page->freeUpButton()->isEnabled());
    ASSERT_TRUE(refreshUntil([&] { return query(room, "SELECT count(*) FROM files WHERE state = 2") == "2"; }))
        << query(room, "SELECT path, state FROM files");
    ASSERT_TRUE(refreshUntil([&] { return page->freeUpButton()->phase().is<ActionPhase::Done>(); }))
        << toString(page->freeUpButton()->phase());
    EXPECT_EQ(page->freeUpButton()->accessibleName().toStdString(), "Space Freed");
    render(*window, "folder-page-engine-freed");
}

TEST_F(PageOverEngine, TheMenuUnmountsAndMountsTheVolumeAndTheMountTableAgrees) {
    const RoomConfig room = keepWork();
    FolderPage* page = show(room.id);
    choose(*page, "Unmount");
    ASSERT_TRUE(eventually([&] {
        const auto mounts = model->mounts();
        return !mountedVolume(room) && mounts.count(room.id) && mounts.at(room.id) == MountState::unmounted();
    }));
    settle();
    auto menu = page->menu();
    EXPECT_EQ(item(*menu, "Unmount"), nullptr);
    ASSERT_NE(item(*menu, "Mount"), nullptr);
    EXPECT_NE(page->stateNotice(), nullptr) << "the not-mounted notice";
    choose(*page, "Mount");
    ASSERT_TRUE(eventually([&] {
        const auto mounts = model->mounts();
        return mountedVolume(room) && mounts.count(room.id) && mounts.at(room.id) == MountState::mounted();
    }));
    settle();
    EXPECT_NE(item(*page->menu(), "Unmount"), nullptr);
    EXPECT_EQ(page->stateNotice(), nullptr);
}

TEST_F(PageOverEngine, TheStorageOrderAndPlacementChosenOnThePageReachTheEngine) {
    const RoomConfig room = keepWork();
    navigation.setFolderPane(FolderPagePane::settings);
    FolderPage* page = show(room.id);
    click(page->storageSettings()->rowOf("far")->tick);
    EXPECT_EQ(stored(room.id).providerIDs, (Ids{"disk", "far"}));
    click(page->storageSettings()->placementControl()->segment(1));
    EXPECT_EQ(stored(room.id).placement, PlacementStrategy::inOrder);
    click(page->storageSettings()->rowOf("far")->up);
    EXPECT_EQ(stored(room.id).providerIDs, (Ids{"far", "disk"}));
    EXPECT_EQ(stored(room.id).name, "Work") << "the rest of the entry stays";

    // In this order, the first storage takes the new file.
    put(room, "first.bin", big);
    ASSERT_TRUE(refreshUntil([&] { return storedAt(room, "far") >= static_cast<std::int64_t>(big); }))
        << query(room, "SELECT path, state FROM files");
    EXPECT_EQ(storedAt(room, "disk"), 0);
    FolderStorageSettings* settings = page->storageSettings();
    EXPECT_EQ(settings->rowOf("far")->figure->text().toStdString(), byteCountFormatter().string(storedAt(room, "far")));
    EXPECT_EQ(settings->rowOf("disk")->figure->text().toStdString(), "");
    render(*window, "folder-settings-engine");

    // Every storage switched off: nothing can upload.
    AppConfig config = model->config();
    for (ProviderEntry& entry : config.providers) entry.enabled = false;
    model->setConfig(config);
    model->save();
    settle();
    EXPECT_FALSE(page->uploadButton()->isEnabled());
    EXPECT_EQ(tip(page->uploadButton()), "None of this folder’s storage is switched on.");
}

TEST_F(PageOverEngine, NeverFreesNothingAndTheCommandLinesChangesShowWhileThePageIsOpen) {
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_PROGRAM), std::string("vornhale at ") + VORNHALE_PROGRAM);
    const RoomConfig room = keepWork();
    model->observeConfigChanges();
    navigation.setFolderPane(FolderPagePane::settings);
    FolderPage* page = show(room.id);
    // Another process renames the folder and has it free what is unused for 8.64 s.
    const double moments = 0.0001;
    const std::string ownTitle = defaultNumberFormatter().string(moments) + " days";
    const auto set = run("VORNHALE_CONTAINER=" + shellQuote(container.string()) + " " + VORNHALE_PROGRAM +
                         " folder set Work name=Papers free-after=0.0001");
    ASSERT_EQ(set.exitCode, 0) << set.output;
    ASSERT_TRUE(eventually([&] { return page->room().name == "Papers"; }, 30s));
    EXPECT_EQ(page->header()->titleLabel()->fullText().toStdString(), "Papers");
    EXPECT_EQ(page->rulesSettings()->freeAfter(), std::optional<double>(moments));
    EXPECT_EQ(page->rulesSettings()->menu()->currentTitle().toStdString(), ownTitle);

    chooseFreeAfter(*page, "Never");
    EXPECT_FALSE(stored(room.id).policy.frees);
    EXPECT_EQ(stored(room.id).policy.keepRecentDays, moments);
    EXPECT_EQ(stored(room.id).name, "Papers");

    put(room, "a.bin", big);
    put(room, "b.bin", big);
    ASSERT_TRUE(refreshUntil([&] { return query(room, "SELECT count(*) FROM files WHERE state = 1") == "2"; }))
        << query(room, "SELECT path, state FROM files");
    // Passes of the engine until well after the files were last used beyond the window, each
    // of which would have freed them. The engine's report times are read as they come: the
    // model keeps a status whose only change is its time as it was.
    const auto reportedAt = [&] { return model->statusTimes().at(room.id); };
    const Date synced = reportedAt();
    int later = 0;
    Date last = synced;
    ASSERT_TRUE(refreshUntil([&] {
        if (reportedAt() != last) {
            last = reportedAt();
            ++later;
        }
        return later >= 4 && last - synced >= std::chrono::seconds(15);
    }));
    EXPECT_EQ(query(room, "SELECT count(*) FROM files WHERE state = 2"), "0");
    EXPECT_EQ(statusOf(room).totals.freedBytes, 0);

    // A day count again: the engine frees them.
    chooseFreeAfter(*page, ownTitle);
    EXPECT_TRUE(stored(room.id).policy.frees);
    ASSERT_TRUE(refreshUntil([&] { return query(room, "SELECT count(*) FROM files WHERE state = 2") == "2"; }))
        << query(room, "SELECT path, state FROM files");
}

} // namespace
