// The folders overview over a model of kept folders: its empty states, its rows in
// configuration order with their frames, hover and clicks, and the list that builds only the
// rows in view.
#include <QAbstractScrollArea>
#include <QEnterEvent>
#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "ImageReading.hpp"
#include "ViewsFixture.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/TextLine.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/UiClock.hpp"
#include "Vornhale/UI/UsageBar.hpp"
#include "Vornhale/Views/FolderRow.hpp"
#include "Vornhale/Views/FoldersView.hpp"
#include "Vornhale/Views/FreedSummary.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

// The tests put a configuration in the model, build the overview over it and check its rows,
// frames and navigation. The view gets no parent, so the returned unique_ptr is its owner.
class FoldersOverview : public ViewsFixture {
protected:
    // A test that measures a fade passes its own clock; the others use the shared one. The view is
    // handed a reference, so a test declares its clock before the view and it is destroyed after
    // it.
    std::unique_ptr<FoldersView> view(ui::UiClock& clock = ui::UiClock::shared()) {
        auto made = std::make_unique<FoldersView>(*bridge, nullptr, clock);
        // A fixed size keeps the column widths and the number of visible rows the same from run to
        // run.
        made->resize(880, 600);
        made->show();
        settle();
        return made;
    }
    // An unset property converts to an empty string, so this cannot tell a missing value from an
    // empty one. A test that needs the difference asks the property for isValid().
    std::string accessibleValue(const QWidget& widget) const {
        return widget.property("vornhaleAccessibleValue").toString().toStdString();
    }
};

TEST_F(FoldersOverview, EachEmptyStateLeadsToItsStepAndKeptFoldersWithoutStorageShowTheList) {
    struct Case {
        bool storage;
        bool folder;
        FoldersView::Content content;
        std::string title;
        std::string button;
        std::optional<Navigation::Sheet> sheet;
    };
    // The third case has a folder but no storage: a kept folder is enough for the list, whatever
    // the storages. An empty sheet marks that case for the loop.
    const std::vector<Case> cases{
        {false, false, FoldersView::Content::startWithStorage, "Start with storage", "Add Storage…",
         Navigation::Sheet::addStorage},
        {true, false, FoldersView::Content::pickAFolder, "Now pick a folder", "Keep a Folder…",
         Navigation::Sheet::newFolder},
        {false, true, FoldersView::Content::list, "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.empty() ? "the list" : c.title);
        // Cleared for each case, so a sheet opened by the previous click cannot pass for the
        // result of this one.
        navigation.setSheet(std::nullopt);
        std::vector<ProviderEntry> storages;
        if (c.storage) storages.push_back(disk(storage));
        std::vector<RoomConfig> rooms;
        if (c.folder) rooms.push_back(folder("R1", "Docs"));
        configure(storages, rooms);
        auto shown = view();
        EXPECT_EQ(shown->content(), c.content);
        if (!c.sheet) {
            EXPECT_EQ(shown->emptyState(), nullptr);
            ASSERT_NE(shown->rowOf("R1"), nullptr) << "kept folders show their rows though no storage is left";
            continue;
        }
        auto* title = qobject_cast<QLabel*>(static_cast<ui::EmptyState*>(shown->emptyState())->titleLabel());
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->text().toStdString(), c.title);
        auto* button = qobject_cast<QAbstractButton*>(shown->emptyAction());
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(), c.button);
        // The first three characters give "empty-Add" and "empty-Kee", which keeps spaces and the
        // ellipsis out of the picture's name.
        render(*shown, "empty-" + c.button.substr(0, 3));
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(navigation.sheet(), c.sheet);
    }
}

TEST_F(FoldersOverview, TheContentFollowsTheConfigurationAsItChanges) {
    configure({}, {});
    // One view stays open through the three configurations, so this checks that it updates, where
    // the test above builds a new view for each case.
    auto shown = view();
    EXPECT_EQ(shown->content(), FoldersView::Content::startWithStorage);
    configure({disk(storage)}, {});
    EXPECT_EQ(shown->content(), FoldersView::Content::pickAFolder);
    configure({disk(storage)}, {folder("R1", "Docs")});
    EXPECT_EQ(shown->content(), FoldersView::Content::list);
    EXPECT_NE(shown->rowOf("R1"), nullptr);
}

TEST_F(FoldersOverview, RowsFollowTheConfiguredOrderWithTheirFramesAndOpenTheirPage) {
    // The order Z, A, M is sorted neither by id nor by name; either sort would put Alpha first and
    // Zeta last.
    configure({disk(storage)}, {folder("Z", "Zeta"), folder("A", "Alpha"), folder("M", "Mid", MountKind::fileProvider)});
    auto shown = view();
    render(*shown, "rows");
    auto frames = ui::LandmarkRecorder(shown.get()).frames();
    const std::vector<std::string> order{"Z", "A", "M"};
    // Starts below zero so that a first row at top 0 still passes the greater-than check.
    double previous = -1;
    for (const std::string& id : order) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(frames.count("folder-row/" + id));
        const QRectF row = frames["folder-row/" + id];
        EXPECT_GT(row.top(), previous) << "configuration order, not sorted";
        previous = row.top();
        EXPECT_EQ(row.height(), 58);
        const QRectF name = frames["folder-name/" + id];
        EXPECT_EQ(name.left() - row.left(), 24 + 30 + 16) << "inset 24, the 30-point tile, 16 between";
        const QRectF status = frames["folder-status/" + id];
        const QWidget* column = shown->rowOf(id)->statusColumn();
        EXPECT_GE(column->width(), 190);
        EXPECT_LE(column->width(), 300);
        // The column's own position is relative to its parent, so it is mapped to the view, where
        // the recorded frame is measured.
        EXPECT_EQ(status.left(), column->mapTo(shown.get(), QPoint(0, 0)).x()) << "leading in its column";
        const QRectF caption = frames["folder-caption/" + id];
        EXPECT_EQ(caption.width(), 235);
        // The two ones cancel, which leaves the distance between the right edges: 24 + 12 + 16 =
        // 52.
        EXPECT_EQ(row.right() + 1 - caption.right() - 1, 24 + 12 + 16) << "then the chevron and the inset";
        const QRectF bar = frames["folder-bar/" + id];
        EXPECT_EQ(bar.height(), 7);
        EXPECT_EQ(bar.width(), 235);
        EXPECT_GE(shown->rowOf(id)->nameLabel()->parentWidget()->width(), 120);
    }
    // The path label carries no accessible value at all; the name label is the one that tells the
    // mode.
    EXPECT_EQ(shown->rowOf("A")->pathLabel()->property("vornhaleAccessibleValue").isValid(), false);

    // Reordered and one added: the rows follow.
    configure({disk(storage)},
              {folder("M", "Mid", MountKind::fileProvider), folder("N", "New"), folder("Z", "Zeta"), folder("A", "Alpha")});
    // Recorded again because the earlier frames are a copy and still hold the old positions.
    frames = ui::LandmarkRecorder(shown.get()).frames();
    EXPECT_LT(frames["folder-row/M"].top(), frames["folder-row/N"].top());
    EXPECT_LT(frames["folder-row/N"].top(), frames["folder-row/Z"].top());
    EXPECT_LT(frames["folder-row/Z"].top(), frames["folder-row/A"].top());

    // The point is relative to the row, and 29 is half its height of 58.
    QTest::mouseClick(shown->rowOf("Z"), Qt::LeftButton, {}, QPoint(300, 29));
    EXPECT_EQ(navigation.selectedFolder(), "Z");
    EXPECT_EQ(navigation.section(), Navigation::Section::folders);
}

TEST_F(FoldersOverview, TheModeBadgeShowsOnlyWhileHoveredAndTheNameAlwaysNamesTheMode) {
    configure({disk(storage)}, {folder("F", "Photos", MountKind::fskit), folder("P", "Papers", MountKind::fileProvider)});
    ui::UiClock clock;
    // In manual mode the fade moves with advance(), so the colours below are read at exact moments
    // and do not depend on how long a render takes.
    clock.setMode(ui::UiClock::Mode::manual);
    auto shown = view(clock);
    FolderRow* row = shown->rowOf("F");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(accessibleValue(*row->nameLabel()), "Folder mode: FUSE");
    EXPECT_EQ(accessibleValue(*shown->rowOf("P")->nameLabel()), "Folder mode: File Provider");
    EXPECT_TRUE(row->badge()->isHidden());
    const QPointF inside(400, 29);
    const QColor resting = ui::test::pixelAt(render(*row, "row-resting"), inside);
    EXPECT_EQ(resting.alpha(), 0) << "clear while the pointer is away";

    // The event is sent straight to the row, so the test does not depend on where the real pointer
    // is.
    QEnterEvent enter(inside, row->mapToGlobal(inside), row->mapToGlobal(inside));
    QCoreApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->hovering());
    EXPECT_FALSE(row->badge()->isHidden());
    EXPECT_TRUE(shown->rowOf("P")->badge()->isHidden()) << "only the hovered row";
    const QColor starting = ui::test::pixelAt(render(*row, "row-hover-start"), inside);
    EXPECT_LT(starting.alpha(), 20) << "the fade has just begun";
    clock.advance(0.15);
    // The expected colour is the light Well with its alpha lowered to 0.55, about 140 of 255,
    // compared with a tolerance of 3.
    QColor well = ui::Well().light;
    well.setAlphaF(0.55f);
    EXPECT_TRUE(ui::test::coloursNear(ui::test::pixelAt(render(*row, "row-hovered"), inside), well, 3))
        << "Well at 0.55 after 0.15 s";
    EXPECT_EQ(accessibleValue(*row->nameLabel()), "Folder mode: FUSE");

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(row, &leave);
    // The badge goes as soon as the pointer leaves, before the clock moves. The background needs
    // the 0.15 s to fade back to clear.
    EXPECT_TRUE(row->badge()->isHidden());
    clock.advance(0.15);
    EXPECT_EQ(ui::test::pixelAt(render(*row, "row-left"), inside).alpha(), 0);
}

TEST_F(FoldersOverview, NegativeAmountsReadAsZeroInTheCaption) {
    configure({disk(storage)}, {folder("R1", "Docs")});
    RoomStatus odd = status("R1", clockNow());
    // Amounts on this computer are the local and synced bytes together. Added as they stand, these
    // would give -5007, so the caption shows that negatives are held at zero.
    odd.totals.localBytes = -5'000;
    odd.totals.syncedBytes = -7;
    odd.totals.freedBytes = -1;
    write(odd);
    model->refresh();
    auto shown = view();
    settle();
    // Takes the text from the static function with the model's usage, so the check covers the
    // wording apart from the layout of the row.
    const std::string caption = FolderRow::captionText(usage(*model, *model->config().room("R1"))).toStdString();
    EXPECT_EQ(caption, "0 bytes on this computer · 0 bytes freed");
    render(*shown, "negative-caption");
}

// At the window's default width large figures show whole in the caption: the words for this
// computer are longer than the column was measured for, so the caption widens it, and the
// bar under it, rather than being cut, while the name and status columns keep their room.
TEST_F(FoldersOverview, LargeFiguresShowWholeInTheCaptionAtTheDefaultSize) {
    configure({disk(storage)}, {folder("R1", "Docs")});
    RoomStatus large = status("R1", clockNow());
    // Local and synced add up to 388.81 + 611.17 = 999.98 GB, a long figure that still reads in
    // GB.
    large.totals.localBytes = 388'810'000'000;
    large.totals.syncedBytes = 611'170'000'000;
    large.totals.freedBytes = 995'790'000'000;
    write(large);
    model->refresh();
    auto shown = view();
    settle();
    FolderRow* row = shown->rowOf("R1");
    ASSERT_NE(row, nullptr);
    const auto* caption = static_cast<const ui::TextLine*>(row->captionLabel());
    EXPECT_EQ(caption->text().toStdString(), "999.98 GB on this computer · 995.79 GB freed");
    render(*shown, "large-caption");
    EXPECT_GE(caption->width(), caption->sizeHint().width()) << "the whole text, not elided";
    EXPECT_GT(caption->width(), FolderRow::usageWidth);
    // The bar takes the caption's width, so the two still line up when the text widens the column.
    EXPECT_EQ(row->usageBar()->width(), caption->width());
    EXPECT_GE(row->nameLabel()->parentWidget()->width(), FolderRow::nameMinimum);
    EXPECT_GE(row->statusColumn()->width(), FolderRow::statusMinimum);
    // The space right of the usage column stays 52, so a wider column takes its room from the left
    // and does not push the chevron out of the row.
    EXPECT_EQ(row->width() - (row->usageColumn()->x() + row->usageColumn()->width()), 16 + 12 + 24)
        << "then the chevron and the inset, inside the row";

    // Figures that fit leave the column its own width.
    large.totals = {};
    // The same row is kept and updated in place. With the totals back at zero its column has to
    // shrink again, not stay at the widest text it has shown.
    write(large);
    model->refresh();
    settle();
    EXPECT_EQ(row->usageColumn()->width(), FolderRow::usageWidth);
}

TEST_F(FoldersOverview, OnlyRowsNearTheViewportAreBuiltAndTheScrollPositionIsTheTopRow) {
    std::vector<RoomConfig> rooms;
    for (int i = 0; i < 200; ++i) rooms.push_back(folder("R" + std::to_string(i), "Folder " + std::to_string(i)));
    configure({disk(storage)}, rooms);
    auto shown = view();
    const auto first = shown->builtRows();
    // Whole rows by integer division, plus one for the row cut at the bottom: a viewport 500 high
    // would give 500 / 58 = 8, plus 1 = 9. The limit stays far below the 200 configured folders.
    const int visible = shown->scrollArea()->viewport()->height() / 58 + 1;
    EXPECT_LE(int(first.size()), visible + 2) << "the rows in view and one beyond";
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front()->folderID(), "R0");

    navigation.setFoldersScrollID("R120");
    settle();
    auto rows = shown->builtRows();
    ASSERT_NE(shown->rowOf("R120"), nullptr);
    // A row's y() counts from the top of what is visible, not from the start of the list, so the
    // row scrolled to the top is at 0.
    EXPECT_EQ(shown->rowOf("R120")->y(), 0) << "the chosen folder's row at the top";
    // rowOf() gives null for a configured folder whose row is not built at the moment, so callers
    // have to expect null after scrolling.
    EXPECT_EQ(shown->rowOf("R0"), nullptr);
    EXPECT_LE(int(rows.size()), visible + 2) << "rows were reused, not added";

    // 58 * 7 + 20 = 426 puts the top edge 20 points into the eighth row, so R7 is the top folder
    // though partly cut.
    shown->scrollArea()->verticalScrollBar()->setValue(58 * 7 + 20);
    settle();
    EXPECT_EQ(navigation.foldersScrollID(), "R7") << "scrolling names the folder at the top";
    // Setting the scroll id moves the list to that row, as above with R120. When the view itself
    // reports R7, that must not move the bar back to 406, or scrolling would jump from row to row.
    EXPECT_EQ(shown->scrollArea()->verticalScrollBar()->value(), 58 * 7 + 20) << "and does not snap to it";
    render(*shown, "scrolled");
}

} // namespace
