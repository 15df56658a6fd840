/*
 * Shows one storage as a clickable row and updates it in place when it is given another summary.
 * The constructor builds the columns once and fills them through present, which setSummary also
 * uses for later changes. present compares the new summary with the kept one before replacing it,
 * and rebuilds the tile and the condition mark only when they differ. Entering and leaving with
 * the pointer drive an animation whose value paintEvent reads for the background, along with the
 * chevron and bottom line it draws itself.
 */
#include "Vornhale/Views/StorageRow.hpp"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/PageBlocks.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/TextLine.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/CapacityBar.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

const QString openHint = QStringLiteral("Opens the storage\u2019s page");

} // namespace

StorageRow::StorageRow(StorageSummary summary, std::function<void()> open, QWidget* parent, UiClock& clock)
    : QAbstractButton(parent), summary_(std::move(summary)), open_(std::move(open)), clock_(clock),
      hover_(Motion::easeOut(fade), clock), repaint_(*this, clock) {
    setFixedHeight(rowHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::ArrowCursor);
    // open_ is looked up at the click, so an action given later through setOpen takes effect
    // without connecting again. An empty one makes the click do nothing.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (open_) open_();
    });

    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(inset, 0, inset, 0);
    row_->setSpacing(16);

    nameColumn_ = new QWidget(this);
    // The name column is the one that stretches; the tile, condition and space columns have fixed
    // widths, so they line up from row to row. In a row 900 wide, the insets take 48, the three
    // fixed parts 455, the gaps between the columns 48 and the chevron's room 28, which leaves 321
    // for the name.
    nameColumn_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* names = new QVBoxLayout(nameColumn_);
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(3);
    name_ = new TextLine(systemFont(15, FontWeight::semibold), Ink(), Qt::ElideRight, nameColumn_);
    second_ = new TextLine(systemFont(12), InkSecondary(), Qt::ElideRight, nameColumn_);
    names->addWidget(name_);
    names->addWidget(second_);

    conditionColumn_ = new QWidget(this);
    conditionColumn_->setFixedWidth(conditionWidth);
    auto* conditionLine = new QHBoxLayout(conditionColumn_);
    conditionLine->setContentsMargins(0, 0, 0, 0);

    spaceColumn_ = new QWidget(this);
    spaceColumn_->setFixedWidth(spaceWidth);
    auto* spaceParts = new QVBoxLayout(spaceColumn_);
    spaceParts->setContentsMargins(0, 0, 0, 0);
    spaceParts->setSpacing(5);
    auto* figures = new QHBoxLayout;
    figures->setContentsMargins(0, 0, 0, 0);
    figures->setSpacing(8);
    const QFont figureFont = monospacedDigits(systemFont(13));
    kept_ = new TextLine(figureFont, Ink(), Qt::ElideRight, spaceColumn_);
    kept_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    space_ = new TextLine(figureFont, InkSecondary(), Qt::ElideLeft, spaceColumn_);
    space_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    figures->addWidget(kept_);
    figures->addStretch(1);
    figures->addWidget(space_);
    spaceParts->addLayout(figures);
    bar_ = new CapacityBar(summary_, barHeight, spaceColumn_);
    spaceParts->addWidget(bar_);

    // The tile goes first once the summary names its kind; the chevron is painted in the
    // room kept for it at the trailing end.
    row_->addWidget(nameColumn_, 1, Qt::AlignVCenter);
    row_->addWidget(conditionColumn_, 0, Qt::AlignVCenter);
    row_->addWidget(spaceColumn_, 0, Qt::AlignVCenter);
    // A spacer takes no spacing beside it: the gap before the chevron is part of it.
    row_->addSpacing(row_->spacing() + chevronSize);
    // summary_ is passed as its own replacement, so a comparison would find no change. The true
    // makes present create the tile, the mark and the landmarks regardless.
    present(summary_, true);
}

QWidget* StorageRow::tile() const { return tile_; }

// A waiting or failing storage without a message falls through to the title test. With a kind
// titled "SFTP", a storage named "Attic" gets "SFTP" as its second line, and one named "SFTP" gets
// none.
std::optional<StorageRow::SecondLine> StorageRow::secondLine(const StorageSummary& summary) {
    using C = StorageSummary::Condition;
    if ((summary.condition == C::waiting || summary.condition == C::needsAttention) && summary.message)
        return SecondLine{QString::fromStdString(*summary.message),
                          summary.condition == C::needsAttention ? Warning() : InkSecondary(), true};
    if (summary.info.title != summary.entry.config.name)
        return SecondLine{QString::fromStdString(summary.info.title), InkSecondary(), false};
    return std::nullopt;
}

QString StorageRow::keptText(const StorageSummary& summary) {
    return QStringLiteral("%1 kept").arg(storageBytesText(summary.stored));
}

void StorageRow::setSummary(const StorageSummary& summary) {
    // An equal summary stops here, so handing over the same state again costs no layout or
    // painting.
    if (summary == summary_) return;
    present(summary, false);
}

void StorageRow::present(const StorageSummary& summary, bool first) {
    // These three comparisons need the old summary and must stay above the assignment to summary_.
    const bool another = first || summary.entry.config.id != summary_.entry.config.id;
    const bool kindChanged = first || summary.info.symbol != summary_.info.symbol || !(summary.color == summary_.color);
    const bool markChanged = first || summary.condition != summary_.condition;
    summary_ = summary;
    if (kindChanged) {
        // Deleting the widget also takes it out of the layout, and on the first pass the pointer
        // is null, which delete ignores. Inserting at 0 puts the new tile back in front of the
        // name column.
        delete tile_;
        tile_ = new TileIcon(summary_.info.symbol, summary_.color, tileSize, this);
        tile_->setFixedSize(tileSize, tileSize);
        row_->insertWidget(0, tile_, 0, Qt::AlignVCenter);
    }
    if (markChanged) {
        delete mark_;
        mark_ = new StatusMark(summary_.conditionTitle(), summary_.conditionColor(), std::nullopt, true, std::nullopt,
                               conditionColumn_, clock_);
        static_cast<QHBoxLayout*>(conditionColumn_->layout())->addWidget(mark_, 0, Qt::AlignLeft | Qt::AlignVCenter);
    }
    const QString name = QString::fromStdString(summary_.entry.config.name);
    name_->setText(name);
    const auto second = secondLine(summary_);
    // A hidden line takes no room in the layout, so a name without a second line is centred in the
    // row by itself.
    second_->setVisible(second.has_value());
    if (second) {
        second_->setText(second->text);
        second_->setColor(second->color);
        // The whole message on hover, as typed.
        if (second->isMessage)
            setVerbatimToolTip(*second_, second->text);
        else
            second_->setToolTip({});
    } else {
        second_->setText({});
    }
    kept_->setText(keptText(summary_));
    space_->setText(summary_.spaceText());
    bar_->setSummary(summary_);
    setAccessibility(*this, {.label = name, .hint = openHint, .role = AccessibleRole::button});
    // Landmarks carry the storage's id, so they are set again only when the row turns to another
    // storage. storageID() already reads the new summary here.
    if (another) {
        landmark(this, "storage-row/" + storageID());
        landmark(bar_, "storage-bar/" + storageID());
    }
}

void StorageRow::setHovering(bool hovering) {
    // Without this, a repeated enter or leave would start the animation again.
    if (hovering == hovering_) return;
    hovering_ = hovering;
    hover_.animateTo(hovering ? 1 : 0);
    repaint_.kick([this] { return hover_.isRunning(); });
}

void StorageRow::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    setHovering(true);
}

void StorageRow::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    setHovering(false);
}

void StorageRow::paintEvent(QPaintEvent*) {
    ++paints_;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double share = hover_.value();
    // Halfway through the fade the share is 0.5 and Well is drawn at 0.275. At 0 nothing is
    // filled.
    if (share > 0) painter.fillRect(rect(), themeColor(*this, Well(), 0.55 * share));
    // Fills the room the layout keeps free: in a row 900 wide and 58 high the square starts at x
    // 864 and y 23, 16 after the space column ends.
    const QRectF chevron(width() - inset - chevronSize, (height() - chevronSize) / 2.0, chevronSize, chevronSize);
    drawSymbol(painter, chevron, "chevron.right", chevronSize, themeColor(*this, InkSecondary()));
    // The hairline over the bottom edge, inset as the content is.
    painter.fillRect(QRectF(inset, height() - 1, width() - 2 * inset, 1), themeColor(*this, Line()));
}

} // namespace vornhale::views
