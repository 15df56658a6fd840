#include "Vornhale/Views/RuleRow.hpp"

#include <algorithm>
#include <cmath>

#include <map>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QToolTip>

#include "Vornhale/UI/Accessibility.hpp"
#include "Vornhale/UI/ControlPainting.hpp"
#include "Vornhale/UI/Spinner.hpp"
#include "Vornhale/UI/Symbols.hpp"
#include "Vornhale/UI/VerbatimText.hpp"
#include "Vornhale/Views/Tick.hpp"

namespace vornhale::views {

using namespace ui;

namespace {

constexpr double spinnerSize = 11;
constexpr double symbolSize = 11;
constexpr int symbolBox = 20;
// measure() and paintEvent() both step by this gap; if they differed, the painted lines would no
// longer fill the measured height.
constexpr int lineGap = 1;

int lineHeight(const RuleRow::Line& line) { return QFontMetrics(line.font).height(); }

// One painted part of a row as assistive technology sees it: a line of text reads as the label
// it once was, a fixed tick as "Yes" or "No", a symbol by its name; each with the part's help.
class PartAccessible : public QAccessibleInterface {
public:
    // A `line` of 0 or more picks that line of the cell's part; -1 stands for its tick or symbol.
    PartAccessible(RuleRow* row, RuleRow::Cell cell, int line) : row_(row), cell_(cell), line_(line) {}

    bool isValid() const override { return row_ && !words().isEmpty(); }
    // A painted part has no QObject behind it, so its lifetime isn't tied to one: RowAccessible
    // deletes it, and the QPointer covers the time after the row is gone.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return row_ ? row_->window()->windowHandle() : nullptr; }
    QList<std::pair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override {
        return {};
    }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return row_ ? QAccessible::queryAccessibleInterface(row_.data()) : nullptr; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text kind) const override {
        if (!row_) return {};
        if (kind == QAccessible::Name) return words();
        // Help is given with a tick or symbol; a line of text answers with its words alone.
        if (kind == QAccessible::Description && line_ < 0) return row_->part(cell_).help;
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!row_) return {};
        // Mirrored before it is mapped to the screen, as in painting. Lines of one cell all report
        // the cell's whole content rect.
        const QRect area = QStyle::visualRect(row_->layoutDirection(), row_->rect(), row_->contentRect(cell_));
        return QRect(row_->mapToGlobal(area.topLeft()), area.size());
    }
    QAccessible::Role role() const override { return line_ >= 0 ? QAccessible::StaticText : QAccessible::Client; }
    QAccessible::State state() const override { return {}; }

private:
    QString words() const {
        if (!row_) return {};
        const RuleRow::Part& shown = row_->part(cell_);
        if (line_ >= 0) return line_ < int(shown.lines.size()) ? shown.lines[std::size_t(line_)].words : QString();
        if (shown.mark) return shown.mark->on ? "Yes" : "No";
        return shown.symbolName;
    }

    QPointer<RuleRow> row_;
    RuleRow::Cell cell_;
    int line_;
};

// The row as a plain element holding its controls and its painted parts, in the order of the
// cells; the widgets the mapping hides stay out.
class RowAccessible : public QAccessibleWidget {
public:
    explicit RowAccessible(RuleRow* row) : QAccessibleWidget(row, QAccessible::Client) {}
    ~RowAccessible() override {
        // The parts were registered with QAccessible under ids and have no object whose end would
        // remove them, so they are deleted here.
        for (const auto& [key, id] : parts_) QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return int(elements().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto shown = elements();
        return index >= 0 && index < int(shown.size()) ? shown[std::size_t(index)] : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto shown = elements();
        const auto found = std::find(shown.begin(), shown.end(), child);
        return found == shown.end() ? -1 : int(found - shown.begin());
    }
    QAccessible::State state() const override {
        // The controls come first because making them takes the row out of the focus chain: the
        // base class reads the focus policy and would otherwise report the row itself as
        // focusable.
        static_cast<RuleRow*>(widget())->makeControls();
        QAccessible::State state = QAccessibleWidget::state();
        if (hiddenFromAccessibility(*widget())) state.invisible = true;
        return state;
    }

private:
    // Builds the child list anew at each call, so it follows changes of parts and controls.
    // child(), childCount() and indexOfChild() all go through it and therefore agree on the order.
    std::vector<QAccessibleInterface*> elements() const {
        std::vector<QAccessibleInterface*> shown;
        auto* row = static_cast<RuleRow*>(widget());
        row->makeControls();
        const auto add = [&](QWidget* control) {
            if (control && !hiddenFromAccessibility(*control))
                if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(control)) shown.push_back(made);
        };
        for (int i = 0; i <= int(RuleRow::Cell::actions); ++i) {
            const auto cell = RuleRow::Cell(i);
            for (QWidget* control : row->controlsIn(cell)) add(control);
            const RuleRow::Part& part = row->part(cell);
            // A control replaces its cell's painted part, so the part is left out. The actions
            // cell is the exception: its part is painted beside the controls and is listed after
            // them.
            if (!row->controlsIn(cell).empty() && cell != RuleRow::Cell::actions) continue;
            for (int line = 0; line < int(part.lines.size()); ++line) shown.push_back(partOf(cell, line));
            if (part.mark || !part.symbolName.isEmpty()) shown.push_back(partOf(cell, -1));
        }
        return shown;
    }
    // Returns the same interface for the same cell and line every time. indexOfChild() compares
    // pointers, so a new object at each call would never be found.
    QAccessibleInterface* partOf(RuleRow::Cell cell, int line) const {
        const std::pair key{int(cell), line};
        auto found = parts_.find(key);
        if (found == parts_.end())
            found = parts_.emplace(key, QAccessible::registerAccessibleInterface(
                                            new PartAccessible(static_cast<RuleRow*>(widget()), cell, line)))
                        .first;
        return QAccessible::accessibleInterface(found->second);
    }

    mutable std::map<std::pair<int, int>, QAccessible::Id> parts_;
};

QAccessibleInterface* rowFactory(const QString&, QObject* object) {
    // Null for other objects lets QAccessible go on to the other factories.
    if (auto* row = dynamic_cast<RuleRow*>(object)) return new RowAccessible(row);
    return nullptr;
}

} // namespace

RuleRow::RuleRow(const std::string& id, std::array<int, 4> widths, UiClock& clock, int inset, int minimum)
    : widths_(widths), clock_(clock), inset_(inset), frames_([this] { update(visual(contentRect(Cell::matches))); }, clock) {
    // Asked before the mapping's own factory, which would take the row for a plain widget.
    static const bool asked = (installAccessibilityFactory(), QAccessible::installFactory(rowFactory), true);
    (void)asked;
    setObjectName(QString::fromStdString(id));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setMinimumHeight(minimum);
}

// The control becomes the row's child before it is placed, since its geometry is in the row's
// coordinates. place() is called directly because a new size hint need not change the row's size,
// and then no resize event would come.
void RuleRow::setControl(Cell cell, QWidget* control) {
    controls_[index(cell)] = control;
    control->setParent(this);
    updateGeometry();
    place();
}

void RuleRow::setActions(std::vector<QWidget*> controls) {
    actions_ = std::move(controls);
    for (QWidget* control : actions_) control->setParent(this);
    updateGeometry();
    place();
}

void RuleRow::setStandIns(std::array<std::optional<StandIn>, 4> cells, std::vector<StandIn> actions,
                          std::function<void()> make) {
    standIns_ = std::move(cells);
    actionStandIns_ = std::move(actions);
    make_ = std::move(make);
    // In the focus chain in the controls' stead, handing the focus on to them once made.
    setFocusPolicy(Qt::TabFocus);
    updateGeometry();
    update();
}

void RuleRow::makeControls() {
    if (!make_) return;
    const auto make = std::move(make_);
    make_ = nullptr;
    standIns_ = {};
    actionStandIns_.clear();
    make();
    // In the row's place in the focus chain, in the order of the cells (which the row must still
    // take the focus for); shown with a row already shown, unless hidden on purpose.
    QWidget* before = this;
    for (int i = 0; i <= int(Cell::actions); ++i)
        for (QWidget* control : controlsIn(Cell(i))) {
            if (control->focusPolicy() != Qt::NoFocus) {
                QWidget::setTabOrder(before, control);
                before = control;
            }
            if (isVisible() && !control->testAttribute(Qt::WA_WState_ExplicitShowHide)) control->show();
        }
    // The controls now stand in the chain themselves; the row would be an extra stop before them.
    setFocusPolicy(Qt::NoFocus);
    update();
}

bool RuleRow::holdsControl(Cell cell) const {
    return controls_[index(cell)] || (cell != Cell::actions && standIns_[index(cell)]);
}

void RuleRow::setPart(Cell cell, Part part) {
    // Measured before the move empties `part`.
    partSizes_[index(cell)] = measure(part);
    parts_[index(cell)] = std::move(part);
    followSpinner();
    updateGeometry();
    update();
}

// The rule cell takes what the fixed cells and four gaps leave: a row 600 wide with widths 80, 40,
// 40 and 60 leaves 600 - 220 - 48 = 332. A row too narrow gives 0, not a negative width.
int RuleRow::cellWidth(Cell cell) const {
    if (cell != Cell::rule) return widths_[index(cell) - 1];
    int fixed = 0;
    for (const int width : widths_) fixed += width;
    return std::max(0, width() - fixed - spacing * int(widths_.size()));
}

// Unmirrored. With the rule cell 332 wide, Matches starts at 332 + 12 = 344 and, if 80 wide, the
// next cell at 436. A row lower than its two insets gives height 0.
QRect RuleRow::cellRect(Cell cell) const {
    int x = 0;
    for (std::size_t i = 0; i < index(cell); ++i) x += cellWidth(Cell(i)) + spacing;
    return {x, inset_, cellWidth(cell), std::max(0, height() - 2 * inset_)};
}

QSize RuleRow::contentSize(Cell cell) const {
    if (QWidget* control = controls_[index(cell)]) return control->sizeHint().boundedTo(control->maximumSize());
    if (cell != Cell::actions && standIns_[index(cell)]) return standIns_[index(cell)]->size;
    return partSizes_[index(cell)];
}

// Measured once as the part is set: the row asks for its size at every layout and paint.
QSize RuleRow::measure(const Part& shown) {
    if (!shown.lines.empty()) {
        int width = 0;
        int height = -lineGap;
        for (const Line& line : shown.lines) {
            const QFontMetrics metrics(line.font);
            width = std::max(width, metrics.horizontalAdvance(line.words));
            height += metrics.height() + lineGap;
        }
        return {width, height};
    }
    // The first kind found decides the size: lines, then the tick, the symbol and the spinner.
    if (shown.mark) return {int(Tick::side), int(Tick::side)};
    if (!shown.symbol.empty()) return {symbolBox, symbolBox};
    if (shown.spinner) return {int(std::ceil(spinnerSize)), int(std::ceil(spinnerSize))};
    return {0, 0};
}

QRect RuleRow::contentRect(Cell cell) const {
    const QRect area = cellRect(cell);
    const QSize size = contentSize(cell);
    const Part& shown = parts_[index(cell)];
    const bool across = holdsControl(cell) ? cell == Cell::rule : !shown.lines.empty();
    // A control or line in the rule cell, or lines anywhere, take the cell's width; the rest
    // stand at their size, centred in the tick cells and at the trailing end of the others.
    const int width = across ? area.width() : std::min(area.width(), size.width());
    // Content is cut to the cell, never spread beyond it. A 20-point symbol box in a 40-wide tick
    // cell starting at 436 lands at 436 + 10 = 446; in a row 36 high with inset 6 it stands at 6 +
    // (24 - 20) / 2 = 8.
    const int height = std::min(area.height(), size.height());
    int left = area.x();
    if (cell == Cell::upload || cell == Cell::frees)
        left += (area.width() - width) / 2;
    else if (cell != Cell::rule)
        left += area.width() - width;
    return {left, area.y() + (area.height() - height) / 2, width, height};
}

// In a right-to-left row 600 wide, a cell at 344 and 80 wide moves to 600 - 344 - 80 = 176; left
// to right, the rect stays as it is.
QRect RuleRow::visual(const QRect& rect) const { return QStyle::visualRect(layoutDirection(), this->rect(), rect); }

void RuleRow::place() {
    for (std::size_t i = 0; i < controls_.size(); ++i)
        if (QWidget* control = controls_[i]) control->setGeometry(visual(contentRect(Cell(i))));
    const std::vector<QRect> places = actionRects();
    for (std::size_t i = 0; i < actions_.size(); ++i) actions_[i]->setGeometry(visual(places[i]));
}

std::vector<QRect> RuleRow::actionRects() const {
    std::vector<QSize> sizes;
    for (QWidget* control : actions_) sizes.push_back(control->sizeHint());
    for (const StandIn& standIn : actionStandIns_) sizes.push_back(standIn.size);
    const QRect area = cellRect(Cell::actions);
    int total = 0;
    for (const QSize& size : sizes) total += size.width();
    // QRect::right() is the last point inside, hence the 1: a cell ending at 600 has right() 599,
    // and two actions 24 and 20 wide start at 556 and 580. Actions wider together than the cell
    // begin before its leading edge.
    int x = area.right() + 1 - total;
    std::vector<QRect> places;
    for (const QSize& size : sizes) {
        const int height = std::min(area.height(), size.height());
        places.emplace_back(x, area.y() + (area.height() - height) / 2, size.width(), height);
        x += size.width();
    }
    return places;
}

// The fixed cells count at their set widths, whatever they hold; only the rule's content adds to
// the width. The height is that of the tallest content in any cell plus both insets.
QSize RuleRow::minimumSizeHint() const {
    int width = spacing * int(widths_.size());
    for (const int fixed : widths_) width += fixed;
    int height = 0;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        const QSize size = contentSize(Cell(i));
        height = std::max(height, size.height());
        if (Cell(i) == Cell::rule)
            width += controls_[i]  ? controls_[i]->minimumSizeHint().width()
                     : standIns_[i] ? standIns_[i]->minimum.width()
                                    : size.width();
    }
    for (QWidget* control : actions_) height = std::max(height, control->sizeHint().height());
    for (const StandIn& standIn : actionStandIns_) height = std::max(height, standIn.size.height());
    return {width, height + 2 * inset_};
}

QSize RuleRow::sizeHint() const {
    QSize size = minimumSizeHint();
    if (QWidget* control = controls_[index(Cell::rule)])
        size.rwidth() += control->sizeHint().width() - control->minimumSizeHint().width();
    else if (const auto& standIn = standIns_[index(Cell::rule)])
        size.rwidth() += standIn->size.width() - standIn->minimum.width();
    return size;
}

QString RuleRow::helpAt(const QPoint& point) const {
    for (std::size_t i = 0; i < parts_.size(); ++i)
        if (!holdsControl(Cell(i)) && !parts_[i].help.isEmpty() && visual(contentRect(Cell(i))).contains(point))
            return parts_[i].help;
    return {};
}

std::vector<QWidget*> RuleRow::controlsIn(Cell cell) const {
    if (cell == Cell::actions) return actions_;
    if (QWidget* control = controls_[index(cell)]) return {control};
    return {};
}

double RuleRow::spinnerTurn() const { return Spinner::turnSince(clock_, spinnerShownAt_); }

bool RuleRow::event(QEvent* event) {
    // The pointer over the row: its controls are made to take its clicks and show its hover.
    if (event->type() == QEvent::Enter || event->type() == QEvent::MouseButtonPress) makeControls();
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QString words = helpAt(help->pos());
        if (words.isEmpty()) {
            QToolTip::hideText();
            // Ignored, the event goes on to the parent, which may have a tooltip of its own.
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), verbatimToolTip(words), this);
        }
        return true;
    }
    return QWidget::event(event);
}

void RuleRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        const Part& shown = parts_[i];
        if (i < standIns_.size() && standIns_[i] && standIns_[i]->paint) {
            const QRect place = visual(contentRect(Cell(i)));
            painter.save();
            painter.translate(place.topLeft());
            // Clipped to its place, as the control's own paint is.
            painter.setClipRect(QRect(QPoint(0, 0), place.size()), Qt::IntersectClip);
            standIns_[i]->paint(painter, *this, place.size());
            painter.restore();
        }
        if (holdsControl(Cell(i))) continue;
        const QRect area = visual(contentRect(Cell(i)));
        int y = area.y();
        for (const Line& line : shown.lines) {
            const int height = lineHeight(line);
            painter.setFont(line.font);
            painter.setPen(themeColor(*this, line.color));
            painter.drawText(QRect(area.x(), y, area.width(), height), int(shown.alignment | Qt::AlignVCenter), line.words);
            y += height + lineGap;
        }
        if (shown.mark) {
            // Saved and restored so that the tick's opacity doesn't fade what is painted after it.
            painter.save();
            painter.setOpacity(shown.mark->opacity);
            Tick::paint(painter, *this, area, shown.mark->on, Tick::Look::fixed, shown.mark->symbol);
            painter.restore();
        }
        if (!shown.symbol.empty()) drawSymbol(painter, area, shown.symbol, symbolSize, themeColor(*this, InkTertiary()));
        if (shown.spinner) Spinner::paint(painter, *this, area.topLeft(), spinnerSize, spinnerTurn());
    }
    const std::vector<QRect> places = actionRects();
    for (std::size_t i = 0; i < actionStandIns_.size(); ++i) {
        const StandIn& standIn = actionStandIns_[i];
        if (!standIn.paint) continue;
        const QRect place = visual(places[actions_.size() + i]);
        painter.save();
        painter.translate(place.topLeft());
        painter.setClipRect(QRect(QPoint(0, 0), place.size()), Qt::IntersectClip);
        standIn.paint(painter, *this, place.size());
        painter.restore();
    }
}

// Come by Tab or Backtab, the focus goes on to the first or last control that takes it.
void RuleRow::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // Made before the search, since until then the cells hold no widgets to hand the focus to.
    makeControls();
    std::vector<QWidget*> order;
    for (int i = 0; i <= int(Cell::actions); ++i)
        for (QWidget* control : controlsIn(Cell(i)))
            if ((control->focusPolicy() & Qt::TabFocus) && control->isEnabled() && control->isVisibleTo(this))
                order.push_back(control);
    const bool back = event->reason() == Qt::BacktabFocusReason;
    if (order.empty())
        focusNextPrevChild(!back);
    else
        (back ? order.back() : order.front())->setFocus(event->reason());
}

void RuleRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

// The spinner turns from 0 each time it comes into view, at the frame rate while it is seen.
void RuleRow::followSpinner() {
    // Depends on both visibility and the Matches part, so setPart(), showEvent() and hideEvent()
    // all call it. No change means no restart: a part set again while its spinner turns keeps the
    // start time, and the turn doesn't jump back to 0.
    const bool turning = isVisible() && parts_[index(Cell::matches)].spinner;
    if (turning == frames_.isActive()) return;
    if (turning) {
        spinnerShownAt_ = clock_.now();
        frames_.start(1.0 / 60, true);
    } else {
        frames_.stop();
    }
}

void RuleRow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    followSpinner();
}

void RuleRow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    followSpinner();
}

} // namespace vornhale::views
