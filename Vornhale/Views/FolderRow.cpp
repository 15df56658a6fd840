/*
 * Builds a list row for one folder and fills it from the model, reusing the same widgets when the
 * row is given another folder. showFolder() stores the id, writes what comes from the
 * configuration (name, mode, path) and ends in refresh(), which rereads what changes while the
 * folder is in use: status, caption and bar. Both look the folder up under the model's main-thread
 * lock and leave the row as it stands when it is not configured. Hovering shows the mode word and
 * fades in a background, separately from the model.
 */
#include "Vornhale/Views/FolderRow.hpp"

#include <algorithm>
#include <cmath>

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/DetailsOnHover.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/SaturatingSum.hpp"
#include "Vornhale/UI/TextLine.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/TextFormatting.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/UsageBar.hpp"
#include "Vornhale/UI/UsageDetails.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

// The mode word on a faint capsule, shown while the row is hovered.
class ModeBadge : public QWidget {
public:
    explicit ModeBadge(QWidget* parent) : QWidget(parent) { setAccessibility(*this, {.hidden = true}); }
    // The badge's width follows its word, so the layout has to be told as well as the painter.
    void setWord(const QString& word) {
        word_ = word;
        updateGeometry();
        update();
    }
    static QFont font() { return systemFont(11, FontWeight::medium); }
    QSize sizeHint() const override {
        const QFontMetricsF metrics(font());
        // Leaves 7 points on either side of the word and 2 above and below. Rounding up keeps a
        // fractional text width from being cut: 61.3 + 14 gives 76, not 75.
        return {int(std::ceil(metrics.horizontalAdvance(word_) + 14)), int(std::ceil(metrics.height() + 4))};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(themeColor(*this, Ink(), 0.07));
        // A corner radius of half the height turns the ends into half circles.
        painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        painter.setFont(font());
        painter.setPen(themeColor(*this, InkSecondary()));
        painter.drawText(QRectF(rect()), Qt::AlignCenter, word_);
    }

private:
    QString word_;
};

class Chevron : public QWidget {
public:
    explicit Chevron(QWidget* parent) : QWidget(parent) {
        setFixedSize(12, 12);
        setAccessibility(*this, {.hidden = true});
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        drawSymbol(painter, QRectF(rect()), "chevron.right", 12, themeColor(*this, InkSecondary()));
    }
};

// A negative count is shown as zero.
QString bytes(std::int64_t count) {
    return QString::fromStdString(byteCountFormatter().string(std::max<std::int64_t>(count, 0)));
}

} // namespace

FolderRow::FolderRow(ModelBridge& bridge, std::function<void(const std::string& id)> open, QWidget* parent,
                     UiClock& clock)
    : QAbstractButton(parent), bridge_(bridge), hover_(Motion::easeOut(fade), clock), repaint_(*this, clock) {
    setFixedHeight(rowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::ArrowCursor);
    // The id is read at the click, not when the row is built, so a reused row opens the folder it
    // shows now. While the id is empty, a click does nothing.
    connect(this, &QAbstractButton::clicked, this, [this, open = std::move(open)] {
        if (!id_.empty() && open) open(id_);
    });

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(inset, 0, inset, 0);
    row->setSpacing(16);
    row->addWidget(new TileIcon("folder.fill", AccentColor(), 30, this), 0, Qt::AlignVCenter);

    auto* nameColumn = new QWidget(this);
    nameColumn->setMinimumWidth(nameMinimum);
    nameColumn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* names = new QVBoxLayout(nameColumn);
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(3);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(8);
    auto* name = new TextLine(systemFont(15, FontWeight::semibold), Ink(), Qt::ElideRight, nameColumn);
    // The name asks for its own text width and the stretch after the badge takes the rest, which
    // keeps the badge right beside the name instead of at the column's far edge.
    name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    name_ = name;
    auto* badge = new ModeBadge(nameColumn);
    badge->hide();
    badge_ = badge;
    nameLine->addWidget(name_, 0, Qt::AlignVCenter);
    nameLine->addWidget(badge_, 0, Qt::AlignVCenter);
    nameLine->addStretch(1);
    names->addLayout(nameLine);
    // Cutting in the middle keeps both the start of a long path and its last folder readable.
    path_ = new TextLine(systemFont(12, FontWeight::regular, FontDesign::monospaced), InkSecondary(), Qt::ElideMiddle,
                         nameColumn);
    names->addWidget(path_);
    row->addWidget(nameColumn, 1, Qt::AlignVCenter);

    statusColumn_ = new QWidget(this);
    statusColumn_->setMinimumWidth(statusMinimum);
    statusColumn_->setMaximumWidth(statusMaximum);
    statusColumn_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* statusLine = new QHBoxLayout(statusColumn_);
    statusLine->setContentsMargins(0, 0, 0, 0);
    // Starting stands in until refresh() sets the folder's real activity.
    status_ = new StatusMark(FolderActivity{FolderState{FolderState::Starting{}}, std::nullopt}, true, statusColumn_, clock);
    statusLine->addWidget(status_, 0, Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(statusColumn_, 1, Qt::AlignVCenter);

    usageColumn_ = new QWidget(this);
    usageColumn_->setFixedWidth(usageWidth);
    auto* usageParts = new QVBoxLayout(usageColumn_);
    usageParts->setContentsMargins(0, 0, 0, 0);
    usageParts->setSpacing(5);
    caption_ = new TextLine(monospacedDigits(systemFont(13)), InkSecondary(), Qt::ElideRight, usageColumn_);
    usageParts->addWidget(caption_);
    bar_ = new UsageBar({}, barHeight, usageColumn_);
    usageParts->addWidget(bar_);
    // The details are built from the bar's usage when they are asked for, so they agree with what
    // the bar shows at that moment.
    new DetailsOnHover(*usageColumn_, [this] { return std::make_unique<UsageDetails>(bar_->usage()); }, clock);
    row->addWidget(usageColumn_, 0, Qt::AlignVCenter);

    row->addWidget(new Chevron(this), 0, Qt::AlignVCenter);
    setAccessibility(*this, {.hint = "Opens the folder’s page", .role = AccessibleRole::button});
}

QString FolderRow::modeWord(MountKind kind) {
    return kind == MountKind::fileProvider ? QStringLiteral("File Provider") : QStringLiteral("FUSE");
}

QString FolderRow::captionText(const FolderUsage& usage) {
    // Each part is raised to zero before the sum, so a negative one cannot eat into the other: -5
    // and 300 give 300, not 295.
    const std::int64_t here = saturatingAdd(std::max<std::int64_t>(usage.localOnly, 0),
                                            std::max<std::int64_t>(usage.uploadedHere, 0));
    return bytes(here) + QStringLiteral(" on this computer · ") + bytes(usage.freedTotal) + QStringLiteral(" freed");
}

void FolderRow::showFolder(const std::string& id) {
    AppModel& model = bridge_.model();
    std::unique_lock lock(model.mainThread());
    const std::optional<RoomConfig> room = model.config().room(id);
    if (!room) return;
    const bool another = id != id_;
    id_ = id;
    // The casts here and in refresh() are unchecked. They hold because the constructor puts a
    // TextLine in the name, path and caption fields and a ModeBadge in the badge field; changing a
    // widget's type there means changing them too.
    static_cast<TextLine*>(name_)->setText(QString::fromStdString(room->name));
    setAccessibility(*name_, {.label = QString::fromStdString(room->name),
                              .value = QStringLiteral("Folder mode: ") + modeWord(room->kind)});
    static_cast<ModeBadge*>(badge_)->setWord(modeWord(room->kind));
    static_cast<TextLine*>(path_)->setText(QString::fromStdString(abbreviatedPath(room->path)));
    setAccessibility(*this, {.label = QString::fromStdString(room->name), .hint = "Opens the folder’s page",
                             .role = AccessibleRole::button});
    // Landmarks carry the folder's id, so they are renewed when the row changes folder and left
    // alone when the same folder is shown again.
    if (another) {
        landmark(this, "folder-row/" + id);
        landmark(name_, "folder-name/" + id);
        landmark(status_, "folder-status/" + id);
        landmark(caption_, "folder-caption/" + id);
        landmark(bar_, "folder-bar/" + id);
    }
    // refresh() takes this lock itself, so it is released before the call.
    lock.unlock();
    refresh();
}

void FolderRow::refresh() {
    AppModel& model = bridge_.model();
    std::unique_lock lock(model.mainThread());
    const std::optional<RoomConfig> room = model.config().room(id_);
    if (!room) return;
    // Once each per reading, handed to the parts.
    const FolderUsage folderUsage = usage(model, *room);
    const FolderActivity folderActivity = activity(model, *room);
    // Usage and activity are now local copies, so the widgets are updated without holding up
    // others who need the model.
    lock.unlock();
    if (shownActivity_ != folderActivity) {
        shownActivity_ = folderActivity;
        status_->setActivity(folderActivity);
    }
    static_cast<TextLine*>(caption_)->setText(captionText(folderUsage));
    // The column keeps its width, and a longer caption widens it rather than being cut: the
    // words for this computer take more room than the column was measured for.
    const int columnWidth = std::max(usageWidth, caption_->sizeHint().width());
    // A fixed width sets minimum and maximum alike, so the minimum tells the current width and an
    // unchanged one causes no new layout. The column also shrinks again after a long caption, down
    // to usageWidth.
    if (usageColumn_->minimumWidth() != columnWidth) usageColumn_->setFixedWidth(columnWidth);
    bar_->setUsage(folderUsage);
}

void FolderRow::setHovering(bool hovering) {
    // A repeated enter or leave must not restart the fade.
    if (hovering == hovering_) return;
    hovering_ = hovering;
    badge_->setVisible(hovering);
    hover_.animateTo(hovering ? 1 : 0);
    // Changing the animation's target paints nothing by itself; the repaints are kept going for as
    // long as the fade runs.
    repaint_.kick([this] { return hover_.isRunning(); });
}

void FolderRow::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    setHovering(true);
}

void FolderRow::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    setHovering(false);
}

void FolderRow::paintEvent(QPaintEvent*) {
    ++paints_;
    QPainter painter(this);
    const double share = hover_.value();
    // The background's strength follows the fade: halfway through, 0.55 * 0.5 gives 0.275. At rest
    // nothing is filled.
    if (share > 0) painter.fillRect(rect(), themeColor(*this, Well(), 0.55 * share));
    // The separator takes the row's lowest pixel line and is drawn after the hover background, so
    // it stays visible over it.
    painter.fillRect(QRectF(inset, height() - 1, width() - 2 * inset, 1), themeColor(*this, Line()));
}

} // namespace vornhale::views
