// The sheet that confirms a storage's removal: what it says for no use, one use and several,
// the folders whose files are only at the storage (a real room runner's freed files), those
// without another storage, a folder that stopped listing the storage, and the model's refusal
// shown inline.
#include <QLabel>

#include "StoragePageFixture.hpp"
#include "Vornhale/UI/AppButton.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/SheetHost.hpp"
#include "Vornhale/UI/StorageSummary.hpp"
#include "Vornhale/Views/RemoveStorageSheet.hpp"
#include "core/engine/RoomCommand.hpp"
#include "platform/ByteCount.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;
using namespace std::chrono_literals;
using Row = RemoveStorageSheet::Row;

namespace {

// The whole detail text expected for a folder with no other configured storage, compared exactly
// in the tests for one folder and for two.
const QString noOther = "No other storage: nothing more of it is freed until it has some.";

// Shows the sheet over the page fixture's model and counts the runs of its action. A test first
// sets the configuration and any statuses, then calls present(), which reads the storage by its
// id.
class RemoveSheet : public StoragePageFixture {
protected:
    std::unique_ptr<QWidget> window;
    // Not owned by the fixture. Once the sheet has closed, tests ask isShown() and leave this
    // pointer alone.
    RemoveStorageSheet* sheet = nullptr;
    int removed = 0;

    // The window goes first, since the sheet in it was built on the fixture's bridge, which the
    // base TearDown may take apart.
    void TearDown() override {
        window.reset();
        StoragePageFixture::TearDown();
    }
    // The sheet for the storage, shown in a window of its own.
    RemoveStorageSheet& present(const std::string& id) {
        // Assigning a new window destroys any earlier one together with what it holds.
        window = std::make_unique<QWidget>();
        window->resize(880, 600);
        window->show();
        sheet = new RemoveStorageSheet(*bridge, configured(id), [this] { ++removed; });
        ui::SheetHost::present(*window, sheet);
        settle();
        return *sheet;
    }
    bool isShown() const { return window && ui::SheetHost::presented(*window) != nullptr; }
    // The expected sizes come from the UI's own formatter, so two tests also compare it with
    // literal texts: 3'000'000'000 gives "3 GB" and 500'000'000 gives "500 MB".
    static QString bytes(std::int64_t count) { return ui::storageBytesText(count); }
    // Collects the text of each error that has not been hidden, so a test can check both the
    // wording and that it appears once. It needs a sheet that is still alive.
    std::vector<QString> inlineErrors() const {
        std::vector<QString> texts;
        // The UI's widgets have no meta-objects of their own: each one is asked what it is.
        for (QWidget* widget : sheet->findChildren<QWidget*>())
            if (auto* error = dynamic_cast<ui::InlineError*>(widget); error && !error->isHidden())
                texts.push_back(qobject_cast<QLabel*>(error->textLabel())->text());
        return texts;
    }
};

TEST_F(RemoveSheet, AStorageNoFolderUsesSaysOnlyThatAndCanBeRemoved) {
    // The only folder lists "other", and no status is reported, so nothing connects it with
    // "disk".
    configure({disk(storage), diskEntry("other", dir / "other")}, {folder("R1", "Alpha", MountKind::fskit, {"other"})});
    RemoveStorageSheet& shown = present("disk");
    EXPECT_EQ(shown.noUseText(), "No folder uses it. Vornhale stops using it, and anything already there is left as it is.");
    EXPECT_TRUE(shown.calloutText().isEmpty());
    EXPECT_TRUE(shown.rows().empty());
    EXPECT_TRUE(shown.leftAsIsText().isEmpty());
    EXPECT_TRUE(shown.removeButton()->isEnabled());
    EXPECT_EQ(shown.removeButton()->buttonStyle().kind, ui::AppButtonStyle::Kind::danger);
    EXPECT_EQ(shown.cancelButton()->role(), ui::ButtonRole::cancel);
    EXPECT_EQ(shown.width(), 480);
    render(*window, "remove-storage-unused");

    QTest::mouseClick(shown.cancelButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(isShown());
    EXPECT_EQ(removed, 0) << "cancelling runs nothing";
    // Cancelling must leave the configuration alone too, not just skip the action.
    EXPECT_TRUE(model->config().provider("disk"));
}

TEST_F(RemoveSheet, ARemovalClosesTheSheetThenRunsItsActionOnce) {
    configure({disk(storage)}, {folder("R1", "Alpha", MountKind::fskit, {"disk"})});
    RemoveStorageSheet& shown = present("disk");
    QTest::mouseClick(shown.removeButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(isShown());
    EXPECT_FALSE(model->config().provider("disk"));
    // The folder itself stays; only the storage's id is taken off its list, which may leave that
    // list empty.
    EXPECT_TRUE(model->config().room("R1")->providerIDs.empty());
    // Loaded afresh from the file, to show that the removal was saved and not just made in memory.
    EXPECT_FALSE(ConfigStore::load(container / "config.json").provider("disk"));
}

TEST_F(RemoveSheet, OneFolderWithoutAStatusIsOneUseAtZeroBytesWithoutAnotherStorage) {
    // No status is reported, so being listed is enough to count as a use, at 0 bytes. The markup
    // in the name must reach the row as plain characters.
    configure({disk(storage)}, {folder("R1", "Alpha <b>", MountKind::fskit, {"disk"})});
    RemoveStorageSheet& shown = present("disk");
    EXPECT_EQ(shown.calloutText(), "A folder uses this storage. Its files here are no longer used, and Vornhale uploads "
                                   "them again to its other storage.");
    // The fields run: name, detail, whether the detail is a danger, size, and a flag that is false
    // for the first row and true for the second in the test with two folders.
    EXPECT_EQ(shown.rows(), (std::vector<Row>{{"Alpha <b>", noOther, false, "0 bytes", false}}));
    EXPECT_TRUE(shown.leftAsIsText().isEmpty());
    EXPECT_TRUE(shown.noUseText().isEmpty());
    EXPECT_TRUE(shown.removeButton()->isEnabled());
    render(*window, "remove-storage-one");
}

TEST_F(RemoveSheet, TwoFoldersStoringThreeGigabytesLeaveItAsItIs) {
    // The second folder lists "disk" last, so the place in the list must not matter. Rows follow
    // the order of the folders.
    configure({disk(storage), diskEntry("other", dir / "other")},
              {folder("R1", "Alpha", MountKind::fskit, {"disk", "other"}), folder("R2", "Beta", MountKind::fskit, {"other", "disk"})});
    report("R1", {{"disk", stored(1'000'000'000)}});
    report("R2", {{"disk", stored(2'000'000'000)}});
    RemoveStorageSheet& shown = present("disk");
    EXPECT_EQ(shown.calloutText(), "2 folders use this storage. Their files here are no longer used, and Vornhale uploads "
                                   "them again to their other storage.");
    EXPECT_EQ(shown.rows(), (std::vector<Row>{{"Alpha", "", false, bytes(1'000'000'000), false},
                                              {"Beta", "", false, bytes(2'000'000'000), true}}));
    // The sum over both folders: 1'000'000'000 and 2'000'000'000 make 3'000'000'000, shown as "3
    // GB".
    EXPECT_EQ(shown.leftAsIsText(), "The " + bytes(3'000'000'000) +
                                        " already there is left as it is; delete it at the storage yourself if you no "
                                        "longer want it.");
    EXPECT_EQ(bytes(3'000'000'000), "3 GB");
    EXPECT_TRUE(shown.removeButton()->isEnabled());
    render(*window, "remove-storage-two");

    // A folder whose other storage is gone from the configuration has no other storage.
    AppConfig config = model->config();
    // "vanished" is not a configured storage, so the first folder still lists two ids but has just
    // one that counts. The open sheet must pick this up from the new configuration, while the
    // second folder, which has "other", keeps an empty detail.
    config.rooms[0].providerIDs = {"disk", "vanished"};
    model->setConfig(config);
    settle();
    EXPECT_EQ(shown.rows().at(0).detail, noOther);
    EXPECT_EQ(shown.rows().at(1).detail, "");
}

TEST_F(RemoveSheet, FreedFilesOnlyAtTheStorageBlockTheRemoval) {
    configure({disk(storage), diskEntry("other", dir / "other")}, {folder("R1", "Alpha", MountKind::fskit, {"disk", "other"})});
    // The first amount is what is stored, the second the part of the files freed from this
    // computer. The row shows 700 MB as its size, while the callout and the detail use the 500 MB.
    // Having "other" as well does not lift the block.
    report("R1", {{"disk", stored(700'000'000, 500'000'000)}});
    RemoveStorageSheet& shown = present("disk");
    EXPECT_EQ(shown.calloutText(),
              bytes(500'000'000) +
                  " of files are only on this storage, not on this computer. It cannot be removed until "
                  "they are back: stop keeping these folders first.");
    EXPECT_EQ(bytes(500'000'000), "500 MB");
    EXPECT_EQ(shown.rows(), (std::vector<Row>{{"Alpha", "500 MB only here", true, bytes(700'000'000), false}}));
    // While the removal is blocked, the sheet says nothing of what would be left behind.
    EXPECT_TRUE(shown.leftAsIsText().isEmpty());
    EXPECT_FALSE(shown.removeButton()->isEnabled());
    render(*window, "remove-storage-blocked");

    // The sheet follows the statuses while it is open.
    report("R1", {{"disk", stored(700'000'000, 0)}});
    EXPECT_TRUE(shown.removeButton()->isEnabled());
    EXPECT_EQ(shown.rows().at(0).detail, "");
}

TEST_F(RemoveSheet, AFolderThatStoppedListingTheStorageIsStillListedForOneStoredByte) {
    configure({disk(storage), diskEntry("other", dir / "other")}, {folder("R1", "Alpha", MountKind::fskit, {"other"})});
    // The folder no longer lists "disk", but a single stored byte keeps it among the uses. Its
    // size reads "1 byte", in the singular.
    report("R1", {{"disk", stored(1)}});
    RemoveStorageSheet& shown = present("disk");
    EXPECT_EQ(shown.rows(), (std::vector<Row>{{"Alpha", "", false, "1 byte", false}}));
    EXPECT_EQ(RemoveStorageSheet::uses(*model, "disk").at(0).hasOtherStorage, true);
}

TEST_F(RemoveSheet, AFolderGivingNoUseButHoldingFreedFilesGetsTheModelsRefusalInline) {
    configure({disk(storage), diskEntry("other", dir / "other")}, {folder("R1", "Alpha", MountKind::fskit, {"other"})});
    // Nothing stored and not listed, so the sheet sees no use and leaves its button enabled. The
    // model goes by the freed bytes alone and refuses, which makes this the way to reach a refusal
    // through the sheet.
    report("R1", {{"disk", stored(0, 1'200'000)}});
    RemoveStorageSheet& shown = present("disk");
    EXPECT_TRUE(shown.rows().empty()) << "neither listed";
    EXPECT_FALSE(shown.noUseText().isEmpty());
    ASSERT_TRUE(shown.removeButton()->isEnabled()) << "nor blocking";
    QTest::mouseClick(shown.removeButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(isShown()) << "the sheet stays open";
    EXPECT_EQ(removed, 0);
    const QString refusal =
        "Disk holds " + QString::fromStdString(ByteCount::text(1'200'000)) +
        " of files that are not on this computer. Bring them back or remove the folders that use it first.";
    // Asserted because the text is dereferenced next.
    ASSERT_TRUE(shown.error());
    EXPECT_EQ(*shown.error(), refusal);
    // Comparing the whole list also shows that there is exactly one visible error.
    EXPECT_EQ(inlineErrors(), (std::vector<QString>{refusal}));
    EXPECT_TRUE(model->config().provider("disk"));
    render(*window, "remove-storage-refused");
    // Pressed again, it is refused again with the same text, once.
    QTest::mouseClick(shown.removeButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(inlineErrors(), (std::vector<QString>{refusal}));
}

TEST_F(RemoveSheet, ARealFoldersFreedFilesBlockTheRemovalAsTheModelDoes) {
    // This test drives the real runner program, so it depends on that program being at its
    // configured path.
    VORNHALE_REQUIRE_PEER(fs::exists(VORNHALE_ROOM_RUNNER), std::string("the room runner at ") + VORNHALE_ROOM_RUNNER);
    // Files of 512 KiB and more, settled long ago, under the folder's own rules.
    const RoomConfig room = folder("R1", "Docs", MountKind::fileProvider, {"disk"});
    configure({disk(storage)}, {room});
    // 600'000 bytes is above 512 KiB, which is 524'288, so both files are large enough. Together
    // they make the 1'200'000 expected below.
    plantFile(layout("R1").tree(), 600'000, "a.bin");
    plantFile(layout("R1").tree(), 600'000, "b.bin");
    run("R1");
    // Both files must be synced before the free command is sent, or the freed amount could stop
    // short of the total. The count() check comes first because at() throws for a folder without a
    // status.
    ASSERT_TRUE(until([&] {
        const auto statuses = model->statuses();
        return statuses.count("R1") != 0 && statuses.at("R1").totals.syncedFiles == 2;
    })) << logs();
    ASSERT_TRUE(model->send(RoomCommand(RoomCommand::Operation::free, "", std::string(RoomCommand::allDetail)), "R1"))
        << model->lastError().value_or("");
    // The sheet is presented only after the status reports the full amount, so that its texts are
    // built from final numbers.
    ASSERT_TRUE(until([&] {
        const auto seen = reported("R1", "disk");
        return seen && seen->freedBytes == 1'200'000;
    })) << logs();
    RemoveStorageSheet& shown = present("disk");
    EXPECT_EQ(shown.calloutText(),
              bytes(1'200'000) + " of files are only on this storage, not on this computer. It cannot be removed until "
                                 "they are back: stop keeping these folders first.");
    // Asserted, as the lines below index the first row.
    ASSERT_EQ(shown.rows().size(), 1u);
    EXPECT_EQ(shown.rows()[0].detail, bytes(1'200'000) + " only here");
    EXPECT_TRUE(shown.rows()[0].detailIsDanger);
    EXPECT_FALSE(shown.removeButton()->isEnabled());
    // The button stays refused; the model says the same when asked directly.
    try {
        // The refusal arrives as an exception. ADD_FAILURE records a failure without throwing, so
        // the catch below cannot swallow it.
        model->removeStorage("disk");
        ADD_FAILURE() << "removed while files are only there";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Disk holds " + ByteCount::text(1'200'000) +
                                             " of files that are not on this computer. Bring them back or remove the "
                                             "folders that use it first.");
    }
    // The refused removal must not have reached the saved configuration either.
    EXPECT_TRUE(ConfigStore::load(container / "config.json").provider("disk"));
}

} // namespace
