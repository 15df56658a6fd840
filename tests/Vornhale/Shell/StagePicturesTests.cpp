// The stage's scenes drawn as the live window shows them, checked in their pictures and in the
// widgets that drew them: switched-off folders, whole lines, widths that follow the window,
// text cut with an ellipsis, and widgets under an opacity effect.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include "DemoMainWindow.hpp"
#include "ImageReading.hpp"
#include "StageFixture.hpp"
#include "Vornhale/Shell/MenuBarPanel.hpp"
#include "Vornhale/Shell/PanelFolderRow.hpp"
#include "Vornhale/Shell/SceneCatalogue.hpp"
#include "Vornhale/Shell/Stage.hpp"
#include "Vornhale/Shell/StageScenes.hpp"
#include "Vornhale/UI/DetailHeader.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/Segments.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/Views/FolderNotices.hpp"
#include "Vornhale/Views/FolderRow.hpp"
#include "Vornhale/Views/FolderRuleList.hpp"
#include "Vornhale/Views/FolderStorageSettings.hpp"
#include "Vornhale/Views/StorageSheet.hpp"
#include "Vornhale/Views/SuggestionRow.hpp"
#include "Vornhale/Views/WorthKeeping.hpp"

namespace vornhale::testing {
namespace {

using shell::Stage;
using shell::StageScenes;
using shell::StageSizes;
using Section = Navigation::Section;
// Pictures are drawn in this appearance and the expected colours are resolved for it too, so the
// exact comparisons below compare like with like.
constexpr auto light = ui::Appearance::light;

// The first widget of type T below `root`.
template <typename T> T* found(QWidget& root) {
    // Goes through the plain QWidget children at every depth and tries a dynamic_cast on each, so
    // T needs no meta-object of its own. `root` itself is not among them. With no match the result
    // is null, which callers check before use.
    for (QWidget* widget : root.findChildren<QWidget*>())
        if (auto* hit = dynamic_cast<T*>(widget)) return hit;
    return nullptr;
}

// Part of a picture at two pixels per point, `frame` in points.
QImage cropped(const QImage& image, const QRectF& frame) {
    // A frame at (10, 5) of 20 by 8 points becomes the pixels from (20, 10), 40 wide and 16 high.
    // toRect rounds, so edges at half points still fall on whole pixels. What lies outside the
    // picture comes back transparent.
    return image.copy(QRectF(frame.topLeft() * 2, frame.size() * 2).toRect());
}

// A picture drawn on transparency, laid over `ground`, pixel for pixel.
QImage over(QImage layer, const QColor& ground) {
    // A layer marked as two pixels per point would be painted at half its size. With the ratio at
    // 1, each of its pixels lands on one pixel of `made`. The layer came by value, so the caller's
    // image keeps its ratio.
    layer.setDevicePixelRatio(1);
    QImage made(layer.size(), QImage::Format_ARGB32);
    made.fill(ground);
    QPainter painter(&made);
    painter.drawImage(QPoint(0, 0), layer);
    return made;
}

// The pixels inside `frame` (points) that `which` picks.
int countIn(const QImage& image, const QRectF& frame, const std::function<bool(const QColor&)>& which) {
    // Counts pixels, not points: one square point gives up to four. `which` sees the alpha as
    // well, since pixelColor carries it.
    const QImage part = cropped(image, frame);
    int count = 0;
    for (int y = 0; y < part.height(); ++y)
        for (int x = 0; x < part.width(); ++x)
            if (which(part.pixelColor(x, y))) ++count;
    return count;
}

// Adds landmark recording to the demo world of the fixture, because the tests find their places in
// a picture by landmark name. The base TearDown turns the recording off again.
class StagePictures : public StageFixture {
protected:
    shell::SectionViews views = demoSectionViews();

    void SetUp() override {
        // The base goes first, since the home, the container and the demo world must stand before
        // a test builds a scene from them.
        StageFixture::SetUp();
        ui::landmarkRecording = true;
    }

    // The image is in pixels, two to a point, while the frames are in points by landmark name. A
    // frame therefore goes to countIn or cropped unchanged, and those do the doubling.
    struct Shot {
        QImage image;
        std::map<std::string, QRectF> frames;
    };
    // The view on the stage, settled, as the stage pictures it; `look` is run over the view and
    // its picture while the view is still shown.
    void shoot(QWidget* view, const std::function<void(QWidget& shown, const Shot& shot)>& look) {
        // The stage has to outlive the call of `look`: the callback reads widget geometry from the
        // same layout that was just pictured. An ASSERT failing inside the callback leaves the
        // callback alone, so close() below still runs.
        Stage stage(view, light);
        stage.settle(0.3);
        const fs::path file = dir / "shot.png";
        stage.writeImage(file);
        Shot shot;
        // The picture is read back from the written PNG, so the checks are made on what the file
        // holds and not on an image in memory. Each shot of a test overwrites the one before.
        EXPECT_TRUE(shot.image.load(QString::fromStdString(file.string()), "png"));
        shot.image = shot.image.convertToFormat(QImage::Format_ARGB32);
        shot.frames = stage.frames();
        look(*view, shot);
        stage.close();
    }
    QWidget* window(Section section, std::optional<std::string> folder = std::nullopt, QSize size = StageSizes::regular,
                    const std::function<void(Navigation&)>& preset = {}) {
        // `preset` changes the navigation before the scene is built and before the pointer is
        // moved away, so the window opens in that state, for instance on the settings pane,
        // without a click.
        auto navigation = Stage::navigation(section, std::move(folder), std::nullopt);
        if (preset) preset(*navigation);
        return StageScenes::windowScene(views, std::move(navigation), size);
    }
};

TEST_F(StagePictures, TheAttentionWorldShowsProjectsSwitchedOffInTheListOnItsPageAndInThePanel) {
    // Replaces the plain world that the fixture started. It must come before any scene is made, as
    // the scenes are built over this shared model.
    Demo::shared().start(Demo::Variant::attention, AppModel::shared(), false);
    const QColor warning = ui::Warning().resolved(light);
    const QColor good = ui::Success().resolved(light);
    // `wanted` is captured by value because the returned predicate outlives the call that made it.
    const auto exactly = [](const QColor& wanted) { return [wanted](const QColor& seen) { return seen == wanted; }; };
    struct Place {
        std::function<QWidget*()> make;
        std::string status;
    };
    // The places hold functions instead of widgets, so each scene is built just before its own
    // shot and handed straight to it.
    const std::vector<Place> places{
        {[&] { return window(Section::folders); }, "folder-status/demo-projects"},
        {[&] { return window(Section::folders, "demo-projects"); }, "page-status"},
        {[] { return StageScenes::panelScene(); }, "panel-status/demo-projects"},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.status);
        shoot(place.make(), [&](QWidget& shown, const Shot& shot) {
            ASSERT_TRUE(shot.frames.contains(place.status));
            const QRectF status = shot.frames.at(place.status);
            // Smoothed edges blend with the ground and do not match exactly, so one pixel of the
            // pure colour is enough to prove the dot. The Success colour must be wholly absent
            // from the same frame.
            EXPECT_GT(countIn(shot.image, status, exactly(warning)), 0) << "the switched-off state's Warning dot";
            EXPECT_EQ(countIn(shot.image, status, exactly(good)), 0) << "no Up to date";
            // Scenes without a folder page skip this part, and for them the dot's pixels are the
            // whole check.
            if (auto* page = found<views::FolderPage>(shown)) {
                auto* card = found<views::TroubleCard>(*page->notices());
                ASSERT_NE(card, nullptr) << "the page's notice";
                EXPECT_EQ(static_cast<QLabel*>(card->textLabel())->text(),
                          views::folderNotices::stateText(FolderState{FolderState::SwitchedOff{}}));
            }
        });
    }
}

TEST_F(StagePictures, StatusLinesAndTheFoldersPathKeepTheirDescendersAndTheRingItsRound) {
    // Each of the panel's status marks pictured as the mark draws itself alone, at its own size.
    shoot(StageScenes::panelScene(), [&](QWidget& shown, const Shot& shot) {
        auto* panel = found<shell::MenuBarPanel>(shown);
        ASSERT_NE(panel, nullptr);
        ASSERT_EQ(panel->rows().size(), 3u);
        for (shell::PanelFolderRow* row : panel->rows()) {
            const ui::StatusMark& mark = *row->statusMark();
            SCOPED_TRACE(mark.text().toStdString());
            // A second mark with the same text, colour, progress, leading and detail, given the
            // full size it asks for, so no layout can cut it.
            ui::StatusMark alone(mark.text(), mark.color(), mark.progress(), mark.leading(), mark.detail());
            alone.resize(alone.sizeHint());
            // The crop starts at the mark in the panel but takes the size of the free one. If the
            // panel gave the mark less height, the missing part shows as a difference.
            const QImage seen = cropped(shot.image, QRectF(mark.mapTo(&shown, QPoint(0, 0)), QSizeF(alone.size())));
            // The free mark is drawn on transparency, so it is laid over the panel's own ground,
            // read from the top right pixel of the crop.
            const QImage wanted = over(ui::renderToImage(alone, 2, light), seen.pixelColor(seen.width() - 1, 0));
            ASSERT_EQ(seen.size(), wanted.size());
            const ui::test::Apart apart = ui::test::farthestApart(seen, wanted);
            EXPECT_LE(apart.most, 8) << "cut at " << apart.where.x() << "," << apart.where.y() << " in pixels";
        }
    });
    // The folder page's path as the same words show in a label as tall as it likes.
    shoot(window(Section::folders, "demo-projects"), [&](QWidget& shown, const Shot& shot) {
        auto* page = found<views::FolderPage>(shown);
        ASSERT_NE(page, nullptr);
        const ui::OneLineLabel& path = *page->header()->subtitleLabel();
        // What shows of the label: its part inside what holds it.
        const QRect visible = path.geometry() & path.parentWidget()->rect();
        const QRectF box(path.parentWidget()->mapTo(&shown, visible.topLeft()), QSizeF(visible.size()));
        ui::ThemedLabel free(path.text(), path.font(), ui::InkSecondary());
        free.setTextInteractionFlags(Qt::TextSelectableByMouse);
        free.setAlignment(Qt::AlignLeft | Qt::AlignBottom);
        // Three times the visible height leaves the text room above, while its bottom alignment
        // keeps it in the last strip, where the real label is compared.
        free.resize(path.width(), 3 * visible.height());
        const QImage drawn = ui::renderToImage(free, 2, light);
        // Takes the lowest strip, as high as the visible part. With 16 visible points the free
        // label is 48 points or 96 pixels high, and the strip starts at pixel 96 - 32 = 64.
        const QImage bottom = drawn.copy(0, drawn.height() - 2 * visible.height(), 2 * visible.width(), 2 * visible.height());
        const QImage seen = cropped(shot.image, box);
        const QImage wanted = over(bottom, seen.pixelColor(seen.width() - 1, 0));
        ASSERT_EQ(seen.size(), wanted.size());
        const ui::test::Apart apart = ui::test::farthestApart(seen, wanted);
        EXPECT_LE(apart.most, 8) << path.text().toStdString() << " cut at " << apart.where.x() << "," << apart.where.y();
    });
}

TEST_F(StagePictures, TheFolderSettingsAreThePageWidthLessItsMarginsUpTo900AndTheirRowsStretch) {
    for (const QSize size : {StageSizes::regular, StageSizes::wide}) {
        SCOPED_TRACE(size.width());
        shoot(window(Section::folders, "demo-projects", size,
                     [](Navigation& navigation) { navigation.setFolderPane(FolderPagePane::settings); }),
              [&](QWidget& shown, const Shot& shot) {
                  auto* page = found<views::FolderPage>(shown);
                  ASSERT_NE(page, nullptr);
                  ASSERT_NE(page->settingsPane(), nullptr);
                  // A margin of 24 on each side, then the cap: a viewport of 700 gives 652, one of
                  // 948 gives exactly 900, and a wider one stays at 900.
                  const int wanted = std::min(900, page->settingsPane()->viewport()->width() - 2 * 24);
                  for (const char* name : {"page-storage", "page-rules", "page-rule-list", "rules-table"}) {
                      ASSERT_TRUE(shot.frames.contains(name)) << name;
                      EXPECT_EQ(shot.frames.at(name).width(), wanted) << name;
                  }
                  // "New files go" and its segments share the row in halves, 24 apart.
                  const QWidget& segments = *page->storageSettings()->placementControl();
                  EXPECT_EQ(segments.width(), segments.parentWidget()->width());
                  // The control fills its parent, so its width is the width of the half. At 900
                  // that is (900 - 24) / 2 = 438; an odd width gives a half point, hence the
                  // tolerance of 1.
                  EXPECT_NEAR(segments.width(), (wanted - 24) / 2.0, 1);
              });
    }
}

TEST_F(StagePictures, TextThatDoesNotFitEndsWithAnEllipsisInsideItsBox) {
    // The folder rows' status column at the small size, beside a long name as the catalogue has
    // it, Footage's uploads too many for the column whatever the world's clock did before.
    {
        AppModel& model = AppModel::shared();
        // The lock is held for the whole change and given back at the end of the block, before a
        // scene is built. Config and statuses are edited as local copies and then set whole.
        std::lock_guard main(model.mainThread());
        AppConfig config = model.config();
        // The rooms below are reached by position, so the count is asserted before the index is
        // used.
        ASSERT_EQ(config.rooms.size(), 3u);
        config.rooms[1].name = shell::SceneCatalogue::longFolderName;
        config.rooms[1].path = home.string() + shell::SceneCatalogue::longFolderPlace;
        model.setConfig(std::move(config));
        auto statuses = model.statuses();
        // at() throws on an unknown id, where operator[] would quietly add a status for a folder
        // the world does not have.
        statuses.at("demo-footage").totals.pendingFiles = 123456;
        statuses.at("demo-footage").totals.pendingBytes = 987654321000;
        model.setStatuses(std::move(statuses));
    }
    shoot(window(Section::folders, std::nullopt, StageSizes::small), [&](QWidget& shown, const Shot& shot) {
        auto* list = found<views::FoldersView>(shown);
        ASSERT_NE(list, nullptr);
        int cut = 0;
        for (views::FolderRow* row : list->builtRows()) {
            const ui::StatusMark& mark = *row->statusMark();
            SCOPED_TRACE(mark.text().toStdString());
            EXPECT_LE(mark.width(), row->statusColumn()->width());
            // A mark with enough room must show its text whole. The continue leaves the rest of
            // the loop to the marks that are too narrow for their size hint.
            if (mark.sizeHint().width() <= mark.width()) {
                EXPECT_EQ(mark.shownText(), mark.text());
                continue;
            }
            ++cut;
            EXPECT_TRUE(mark.shownText().endsWith(QChar(0x2026))) << mark.shownText().toStdString();
            // Nothing drawn in the last column of pixels: no letter runs out of the box.
            const QPointF at = mark.mapTo(&shown, QPoint(0, 0));
            // Half a point is one pixel here. For a mark at x = 100 that is 80 wide, the edge runs
            // from 179.5 to 180 points, which is pixel column 359.
            const QRectF edge(at.x() + mark.width() - 0.5, at.y(), 0.5, mark.height());
            const QColor surface = ui::Surface().resolved(light);
            EXPECT_EQ(countIn(shot.image, edge, [&](const QColor& seen) { return seen != surface; }), 0);
        }
        // Without this the test would pass even if all statuses fitted and the ellipsis checks
        // were skipped.
        EXPECT_GT(cut, 0) << "a status too long for the small window";
    });
    // The kinds' summaries: two lines at most, the second cut with an ellipsis.
    shoot(StageScenes::sheetScene(views, Section::storage,
                                  [](ui::ModelBridge& bridge) { return new views::StorageSheet(bridge.model(), bridge.navigation()); }),
          [&](QWidget& shown, const Shot&) {
              auto* sheet = found<views::StorageSheet>(shown);
              ASSERT_NE(sheet, nullptr);
              ASSERT_EQ(sheet->cards().size(), 6u);
              for (views::KindCard* card : sheet->cards()) {
                  const QString summary = QString::fromStdString(card->info().summary);
                  const QStringList lines = card->summaryLines();
                  SCOPED_TRACE(summary.toStdString());
                  ASSERT_GE(lines.size(), 1);
                  EXPECT_LE(lines.size(), 2);
                  // simplified() folds runs of white space to single spaces, as the join does
                  // between lines. If the two are equal nothing was cut; otherwise the last line
                  // must say so with an ellipsis.
                  if (lines.join(' ') != summary.simplified()) {
                      EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << lines.back().toStdString();
                  }
              }
          });
}

TEST_F(StagePictures, TheFolderRowsThatFitDoNotScrollAndTheSuggestionsScrollBelowThem) {
    shoot(window(Section::folders, std::nullopt, StageSizes::regular,
                 [](Navigation& navigation) { navigation.setShowsSuggestions(true); }),
          [&](QWidget& shown, const Shot&) {
              auto* list = found<views::FoldersView>(shown);
              ASSERT_NE(list, nullptr);
              QWidget* viewport = list->scrollArea()->viewport();
              ASSERT_EQ(list->builtRows().size(), 3u);
              // Checked before the bar is moved, so it tells what the window shows on opening.
              for (views::FolderRow* row : list->builtRows())
                  EXPECT_TRUE(viewport->rect().contains(row->geometry())) << row->folderID();
              ASSERT_EQ(list->worthKeeping()->parentWidget(), viewport) << "the suggestions are in the rows' scroll view";
              const auto suggestions = list->worthKeeping()->rows();
              ASSERT_FALSE(suggestions.empty());
              QScrollBar& bar = *list->scrollArea()->verticalScrollBar();
              bar.setValue(bar.maximum());
              // Lets the scroll area deliver the events that follow the jump before the last row's
              // position is mapped into the viewport.
              QApplication::processEvents();
              const QWidget& last = *suggestions.back();
              EXPECT_TRUE(viewport->rect().contains(QRect(last.mapTo(viewport, QPoint(0, 0)), last.size())))
                  << "the last suggestion comes into view";
          });
}

TEST_F(StagePictures, TheRuleListSceneDrawsTheCleanupSwitchAndItsTableSpansIt) {
    bool pictured = false;
    shell::SceneCatalogue::offer(views, [&](const std::string& name, QWidget* view) {
        // The callback has to dispose of each view it is given, so those of the other scenes are
        // deleted here and the wanted one goes to the stage.
        if (name != "folder-rules") {
            delete view;
            return;
        }
        pictured = true;
        shoot(view, [&](QWidget& shown, const Shot& shot) {
            ASSERT_TRUE(shot.frames.contains("page-cleanup"));
            const QColor canvas = ui::Canvas().resolved(light);
            // 200 pixels are 50 square points, more than a stray line or dot would fill, so an
            // almost blank frame fails.
            EXPECT_GT(countIn(shot.image, shot.frames.at("page-cleanup"), [&](const QColor& seen) { return seen != canvas; }),
                      200)
                << "the switch and its words";
            auto* list = found<views::FolderRuleList>(shown);
            ASSERT_NE(list, nullptr);
            // The padding is 22 on each side: a scene 600 wide leaves 556 for the list, and the
            // table must be just as wide.
            EXPECT_EQ(list->width(), shown.width() - 2 * 22) << "the scene's padding";
            EXPECT_EQ(shot.frames.at("rules-table").width(), list->width());
        });
    });
    // The checks above live in a callback. Were the scene not offered, none of them would run, and
    // this line is what fails then.
    EXPECT_TRUE(pictured);
}

} // namespace
} // namespace vornhale::testing
