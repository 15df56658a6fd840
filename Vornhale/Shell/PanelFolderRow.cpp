/*
 * Builds one clickable folder row: a line with name and size, a usage bar and a status mark,
 * stacked in a column. Figures arrive through refresh(), which reads usage and activity from the
 * model and hands them to the three children, the tooltip and the accessibility text; the
 * constructor creates the children first and ends with that call. The children let mouse events
 * through, so clicks belong to the row, and one rounded outline bounds both the hit area and the
 * hover fill.
 */
#include "Vornhale/Shell/PanelFolderRow.hpp"

#include <algorithm>

#include <QBoxLayout>
#include <QFontMetricsF>
#include <QPainter>

#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Landmark.hpp"
#include "Vornhale/UI/SaturatingSum.hpp"
#include "Vornhale/UI/ShapedText.hpp"
#include "Vornhale/UI/StatusMark.hpp"
#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/UsageBar.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "platform/Formatters.hpp"

namespace vornhale::shell {

namespace {

// The name at the leading edge and the size right-aligned to a column of the placeholder's
// width, both on one baseline; the name gives way, the size never does. Both lines are shaped,
// and the name cut, when the folder's figures or the row's width change, never as it paints.
class NameLine : public QWidget {
public:
    static constexpr double minimumGap = 8;

    // The column is measured once from the placeholder in the size's own font. The baseline takes
    // the larger ascent and below_ the larger descent of the two fonts, so with ascents of 12 and
    // 11 both texts sit at 12 and neither is clipped.
    explicit NameLine(QWidget* parent)
        : QWidget(parent), size_(QString(), sizeFont()), shown_(QString(), ui::LabelLargeFont()),
          columnWidth_(QFontMetricsF(sizeFont()).horizontalAdvance(PanelFolderRow::sizePlaceholder)),
          baseline_(std::max(QFontMetricsF(ui::LabelLargeFont()).ascent(), QFontMetricsF(sizeFont()).ascent())),
          below_(std::max(QFontMetricsF(ui::LabelLargeFont()).descent(), QFontMetricsF(sizeFont()).descent())) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    const QString& name() const { return name_; }
    const QString& size() const { return size_.text(); }
    // Takes the folder's name and size; what changed is laid out again and drawn.
    void setTexts(const QString& name, const QString& size) {
        // Compared before name_ is overwritten, or a new name would never be noticed.
        const bool renamed = name != name_;
        name_ = name;
        const bool resized = size_.setText(size);
        if (!renamed && !resized) return;
        if (resized) updateGeometry();
        // Runs after the size is set, because the room for the name depends on the size's width. A
        // new name forces a new cut even when the room is the same.
        cut(renamed);
        update();
    }

    static const QFont& sizeFont() {
        // Digits of equal width keep a changing figure from shifting sideways. The font is made at
        // the first call and then shared by all rows.
        static const QFont font = ui::monospacedDigits(ui::BodyFont());
        return font;
    }
    double columnWidth() const { return columnWidth_; }
    double sizeWidth() const { return size_.advance(); }
    double baseline() const { return baseline_; }
    QRectF column() const { return {width() - columnWidth(), 0, columnWidth(), double(height())}; }
    QRectF sizeFrame() const {
        const double wide = std::max(columnWidth(), sizeWidth());
        return {width() - wide, 0, wide, double(height())};
    }
    const QString& shownName() const { return shown_.text(); }

    QSize sizeHint() const override {
        // Counts only the column and the gap, so a long name never widens the panel; rounding up
        // keeps fractions from being clipped.
        return {int(std::ceil(columnWidth() + minimumGap)), int(std::ceil(baseline() + below_))};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        cut(false);
        QWidget::resizeEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setPen(ui::themeColor(*this, ui::Ink()));
        shown_.draw(painter, QPointF(0, baseline_));
        painter.setPen(ui::themeColor(*this, ui::InkSecondary()));
        // Starting at the width less the text's advance puts the right edge of the size on the
        // edge of the line.
        size_.draw(painter, QPointF(width() - sizeWidth(), baseline_));
    }

private:
    // The name cut to the room the size leaves it, again only for a new name or room.
    void cut(bool renamed) {
        // With the size frame starting at 210 the name gets 202. In a very narrow line the
        // difference would turn negative, so it stops at 0.
        const double room = std::max(0.0, sizeFrame().left() - minimumGap);
        if (!renamed && room == cutFor_) return;
        cutFor_ = room;
        shown_.setText(QFontMetricsF(ui::LabelLargeFont()).elidedText(name_, Qt::ElideRight, room));
    }

    QString name_;
    ui::ShapedText size_;
    ui::ShapedText shown_;
    // No room is ever below 0, so the first cut cannot be mistaken for one already made.
    double cutFor_ = -1;
    const double columnWidth_;
    const double baseline_;
    const double below_;
};

// Valid only because the constructor puts a NameLine into line_ and nothing replaces it; the
// header can't name the type, which is local to this file.
NameLine* lineOf(QWidget* widget) { return static_cast<NameLine*>(widget); }

} // namespace

std::int64_t localBytes(const FolderUsage& usage) {
    const std::int64_t sum = ui::saturatingAdd(usage.localOnly, usage.uploadedHere);
    // Figures of 3 and 4 give 7, while -5 and 2 give 0.
    return sum < 1 ? 0 : sum;
}

// The parameter is moved into room_ at once, so the body must read room_ and not `room`.
PanelFolderRow::PanelFolderRow(AppModel& model, RoomConfig room, QWidget* parent)
    : QAbstractButton(parent), model_(model), room_(std::move(room)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 9, 10, 9);
    column->setSpacing(0);
    line_ = new NameLine(this);
    column->addWidget(line_);
    column->addSpacing(7);
    bar_ = new ui::UsageBar({}, 6, this);
    column->addWidget(bar_);
    column->addSpacing(7);
    mark_ = new ui::StatusMark(activity(model_, room_), true, this);
    // At least the row's 14, and as tall as its line: a shorter box cuts the descenders and the ring.
    mark_->setMinimumHeight(14);
    mark_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(mark_);
    // The row answers as one button; its parts only show.
    for (QWidget* part : {static_cast<QWidget*>(bar_), static_cast<QWidget*>(mark_)})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    ui::landmark(this, "panel-folder/" + room_.id);
    ui::landmark(bar_, "panel-bar/" + room_.id);
    ui::landmark(mark_, "panel-status/" + room_.id);
    connect(this, &QAbstractButton::clicked, this, [this] {
        // The id is read at the time of the click, not captured when the row is built.
        if (!Demo::shared().isActive) model_.showInFiles(room_.id);
    });
    // Passes the row's own member, so refresh() must not clear room_ before it has read its
    // argument.
    refresh(room_);
}

// Expects the same folder, perhaps renamed: the landmark names were built from the id in the
// constructor and are not renewed here.
void PanelFolderRow::refresh(const RoomConfig& room) {
    room_ = room;
    const FolderUsage usage = vornhale::usage(model_, room_);
    auto* line = lineOf(line_);
    line->setTexts(QString::fromStdString(room_.name),
                   QString::fromStdString(byteCountFormatter().string(localBytes(usage))) + " here");
    bar_->setUsage(usage);
    ui::setVerbatimToolTip(*bar_, ui::usageTotal(usage) != 0 ? QString::fromStdString(usage.summary())
                                                              : QStringLiteral("No files yet"));
    mark_->setActivity(activity(model_, room_));
    // Takes the name from the line, so it has to follow setTexts() or it would announce the old
    // one.
    ui::setAccessibility(*this, {.label = line->name(), .hint = QStringLiteral("Shows the folder in Files"),
                                 .help = "Show " + line->name() + " in Files",
                                 .role = ui::AccessibleRole::button});
}

QString PanelFolderRow::nameText() const { return lineOf(line_)->name(); }
QString PanelFolderRow::sizeText() const { return lineOf(line_)->size(); }
QString PanelFolderRow::shownName() const { return lineOf(line_)->shownName(); }
QRectF PanelFolderRow::sizeColumn() const { return lineOf(line_)->column(); }
QRectF PanelFolderRow::sizeFrame() const { return lineOf(line_)->sizeFrame(); }

void PanelFolderRow::paintEvent(QPaintEvent*) {
    // At rest the row has no background of its own: a fill of nothing would only cost the shape.
    if (!hovering_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(ui::continuousRoundedRect(rect(), radius), ui::themeColor(*this, ui::Ink(), 0.05));
}

void PanelFolderRow::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    // The fill is drawn only in paintEvent(), so a change of hovering_ needs a repaint to show.
    update();
    QAbstractButton::enterEvent(event);
}

void PanelFolderRow::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

bool PanelFolderRow::hitButton(const QPoint& position) const {
    // A press in a corner outside the curve is no click, just as the hover fill leaves that corner
    // empty.
    return ui::continuousRoundedRect(rect(), radius).contains(position);
}

} // namespace vornhale::shell
