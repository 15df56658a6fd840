/*
 * Draws a row of titles with a capsule that slides behind the selected one. A click calls choose
 * and then refresh, which reads selectedIndex, marks the segments and has place move the capsule's
 * two edges. The parent paints track and capsule and the child buttons paint only their titles, so
 * the text lies on top. shown_ is the index the capsule stands at, negative for none, and the
 * edges follow the laid-out geometry of that segment.
 */
#include "Vornhale/UI/Segments.hpp"

#include <algorithm>
#include <cmath>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QBoxLayout>
#include <QFontMetricsF>
#include <QPainter>

#include "Vornhale/UI/Accessibility.hpp"

namespace vornhale::ui {

namespace {

// A segment reads out as a button with its title, the selected one with the selected trait.
class SegmentAccessible : public QAccessibleWidget {
public:
    explicit SegmentAccessible(SegmentButton* segment) : QAccessibleWidget(segment, QAccessible::Button) {}
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        // The cast holds because the constructor accepts nothing but a SegmentButton.
        state.selected = static_cast<SegmentButton*>(widget())->isSelected();
        return state;
    }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) return static_cast<SegmentButton*>(widget())->text();
        return QAccessibleWidget::text(kind);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // Goes through click, so assistive technology takes the same path as the mouse: clicked,
        // choose, refresh.
        if (name == pressAction()) static_cast<SegmentButton*>(widget())->click();
    }
};

QAccessibleInterface* segmentFactory(const QString&, QObject* object) {
    if (auto* segment = dynamic_cast<SegmentButton*>(object)) return new SegmentAccessible(segment);
    // Null lets Qt ask its other factories about objects that are not segments.
    return nullptr;
}

void installSegmentFactory() {
    // The static's initialiser runs once per process, however many rows are built; the comma gives
    // the void call a value to store.
    static const bool installed = (QAccessible::installFactory(segmentFactory), true);
    (void)installed;
}

} // namespace

SegmentButton::SegmentButton(const QString& title, bool large, bool fills, QWidget* parent)
    : QAbstractButton(parent), large_(large), fills_(fills) {
    setText(title);
    // Reached with Tab, but a mouse click does not take the focus.
    setFocusPolicy(Qt::TabFocus);
    // With the width hint ignored and equal stretch in the row, filling segments share the width
    // evenly whatever their titles.
    setSizePolicy(fills ? QSizePolicy::Ignored : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SegmentButton::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    update();
}

double SegmentButton::padding() const { return large_ ? 16 : fills_ ? 4 : 10; }

QFont SegmentButton::titleFont(double size) const {
    return systemFont(size, selected_ ? FontWeight::semibold : FontWeight::medium);
}

// Shrinks a title that is too wide, down to 85% of full size. A small filling segment 60 wide has
// room for 52: a title of 58 is set at about 10.8 instead of 12, while one of 65 would need 9.6,
// stays at 10.2 and is elided in paintEvent.
double SegmentButton::titleSize() const {
    const double full = large_ ? 13 : 12;
    const double room = width() - 2 * padding();
    const double natural = QFontMetricsF(titleFont(full)).horizontalAdvance(text());
    if (natural <= room || natural <= 0) return full;
    return std::max(full * 0.85, full * room / natural);
}

QSize SegmentButton::sizeHint() const {
    // Measured in the heavier weight, so that selecting a segment never widens it.
    const QFont heavy = systemFont(large_ ? 13 : 12, FontWeight::semibold);
    return {static_cast<int>(std::ceil(QFontMetricsF(heavy).horizontalAdvance(text()) + 2 * padding())), large_ ? 28 : 24};
}

QSize SegmentButton::minimumSizeHint() const { return {static_cast<int>(2 * padding()), large_ ? 28 : 24}; }

bool SegmentButton::hitButton(const QPoint& position) const {
    // Tests the middle of the pixel, and clicks in the corners outside the rounded shape do not
    // count.
    return continuousRoundedRect(QRectF(rect()), height() / 2.0).contains(QPointF(position) + QPointF(0.5, 0.5));
}

void SegmentButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QFont font = titleFont(titleSize());
    painter.setFont(font);
    painter.setPen(themeColor(*this, selected_ ? Ink() : InkSecondary()));
    const QRectF area = QRectF(rect()).adjusted(padding(), 0, -padding(), 0);
    const QString shown = QFontMetricsF(font).elidedText(text(), Qt::ElideRight, area.width());
    painter.drawText(area, Qt::AlignCenter | Qt::TextSingleLine, shown);
}

SegmentsBase::SegmentsBase(const QString& label, const QStringList& titles, bool large, bool fills, QWidget* parent)
    : QWidget(parent), left_(Motion::spring(0.2)), right_(Motion::spring(0.2)), repaint_(*this) {
    // Comes before the first segment is made, so that each one gets its accessible interface from
    // this factory.
    installSegmentFactory();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(3, 3, 3, 3);
    row->setSpacing(2);
    for (int i = 0; i < titles.size(); ++i) {
        auto* segment = new SegmentButton(titles[i], large, fills, this);
        row->addWidget(segment, fills ? 1 : 0);
        segments_.push_back(segment);
        connect(segment, &QAbstractButton::clicked, this, [this, i] {
            choose(i);
            // The selection is read back from selectedIndex rather than taken from i, so a choice
            // that choose does not adopt leaves the capsule where it was.
            refresh();
        });
    }
    setSizePolicy(fills ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibility(*this, {.label = label});
    resize(sizeHint());
}

QRectF SegmentsBase::capsuleRect() const {
    if (shown_ < 0) return {};
    const QRect segment = segments_[static_cast<std::size_t>(shown_)]->geometry();
    // While sliding, the left and right edges come from the animations; top and height come
    // straight from the target segment.
    return QRectF(left_.value(), segment.top(), right_.value() - left_.value(), segment.height());
}

QSize SegmentsBase::sizeHint() const {
    // Must match the row's margins and spacing set in the constructor: three segments need 6 + 4 =
    // 10 besides their own widths.
    int width = 6 + 2 * std::max(0, count() - 1);
    int height = 0;
    for (const SegmentButton* segment : segments_) {
        width += segment->sizeHint().width();
        height = std::max(height, segment->sizeHint().height());
    }
    return {width, height + 6};
}

// The index must be negative for none or below the number of segments, since place and capsuleRect
// use it to look one up. shown_ is set before place, which reads it, and the old index is kept to
// decide whether to slide.
void SegmentsBase::refresh() {
    const int index = selectedIndex();
    const bool moved = index != shown_;
    const int was = shown_;
    shown_ = index;
    for (std::size_t i = 0; i < segments_.size(); ++i) segments_[i]->setSelected(static_cast<int>(i) == shown_);
    // Out of none, the capsule appears where it belongs; between segments it slides.
    if (moved) place(was >= 0);
}

void SegmentsBase::place(bool animated) {
    // Geometry is read below, and a row not yet shown or just changed may not have been laid out.
    if (layout()) layout()->activate();
    if (shown_ < 0) {
        update();
        return;
    }
    const QRect segment = segments_[static_cast<std::size_t>(shown_)]->geometry();
    if (animated) {
        left_.animateTo(segment.left());
        // Left plus width, because QRect::right() is one less: a segment at 3 that is 50 wide ends
        // at 53, not 52.
        right_.animateTo(segment.left() + segment.width());
        // Repainting goes by both edges, as either may still be moving when the other has stopped.
        repaint_.kick([this] { return left_.isRunning() || right_.isRunning(); });
    } else {
        left_.setValue(segment.left());
        right_.setValue(segment.left() + segment.width());
        update();
    }
}

void SegmentsBase::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // New segment positions are taken at once; sliding here would leave the capsule trailing
    // behind its title during a resize.
    place(false);
}

void SegmentsBase::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    place(false);
}

void SegmentsBase::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track(rect());
    painter.fillPath(continuousRoundedRect(track, track.height() / 2), themeColor(*this, Ink(), 0.06));
    const QRectF capsule = capsuleRect();
    // With no segment selected the rect is empty and the bare track remains.
    if (capsule.isEmpty()) return;
    const QPainterPath shape = continuousRoundedRect(capsule, capsule.height() / 2);
    paintShadow(painter, shape, QColor(0, 0, 0, 31), 2, QPointF(0, 1));
    painter.fillPath(shape, themeColor(*this, Knob()));
}

} // namespace vornhale::ui
