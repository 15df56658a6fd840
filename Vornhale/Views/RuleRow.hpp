#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QFont>
#include <QWidget>

#include "Vornhale/UI/Theme.hpp"
#include "Vornhale/UI/UiClock.hpp"

class QPainter;

namespace vornhale::views {

// One row of the rule table: five cells side by side, 12 apart, the rule's over the width left
// and the others at fixed widths. What only shows (texts, counts, the spinner, fixed ticks, a
// symbol) is painted by the row itself, with its tooltip found by where the pointer is; only
// what takes clicks, the focus or typing is a widget of its own, placed in its cell at its size
// hint, centred down the row. A table shows a hundred rows and more, and every widget costs its
// making, showing, laying out and painting: so a row may hold stand-ins for its controls, painted
// by the row in the same look, and make the real ones only when they are first needed (the
// pointer comes over the row, the keyboard focus reaches it, assistive technology or a caller
// asks for them).
class RuleRow : public QWidget {
public:
    static constexpr int spacing = 12;
    enum class Cell { rule, matches, upload, frees, actions };

    struct Line {
        QString words;
        QFont font;
        ui::ThemeColor color;
        bool operator==(const Line&) const = default;
    };

    // A tick the user cannot change in its row: the fixed look, with the part's help saying
    // why, and "Yes" or "No" for assistive technology.
    struct FixedMark {
        bool on = false;
        std::string symbol = "checkmark";
        double opacity = 1;
    };

    // What a cell shows when no control stands in it.
    struct Part {
        // Lines one under the other, 1 apart, across the cell at `alignment`.
        std::vector<Line> lines;
        Qt::Alignment alignment = Qt::AlignLeading;
        std::optional<FixedMark> mark;
        // A symbol standing alone (InkTertiary, in a 20-point box at the cell's trailing end),
        // with the name assistive technology reads for it.
        std::string symbol;
        QString symbolName;
        // The spinner of a count under way.
        bool spinner = false;
        // The tooltip over the cell's content, as plain text.
        QString help;
    };

    // What stands in a control's place until it is made: its size hints and its look, painted
    // with the painter moved to the control's top-left corner; no look keeps the place empty.
    struct StandIn {
        QSize size;
        QSize minimum;
        std::function<void(QPainter&, const QWidget& themed, QSize size)> paint;
    };

    // The widths of the cells after the rule's; `inset` above and below the content.
    RuleRow(const std::string& id, std::array<int, 4> widths, ui::UiClock& clock, int inset = 6, int minimum = 36);

    // A control in a cell, at its size hint: centred across the tick cells, at the leading end
    // of the rule and Matches cells.
    void setControl(Cell cell, QWidget* control);
    // Controls side by side at the actions cell's trailing end; a hidden one keeps its place.
    void setActions(std::vector<QWidget*> controls);
    // Stand-ins for the controls `make` places with setControl and setActions, once needed.
    void setStandIns(std::array<std::optional<StandIn>, 4> cells, std::vector<StandIn> actions,
                     std::function<void()> make);
    // Makes the controls the stand-ins hold the places of; nothing once made.
    void makeControls();
    bool controlsMade() const { return !make_; }
    void setPart(Cell cell, Part part);
    const Part& part(Cell cell) const { return parts_[index(cell)]; }
    // The controls placed in a cell, in order.
    std::vector<QWidget*> controlsIn(Cell cell) const;

    // The cell's place in the row, and the place of what it shows there.
    QRect cellRect(Cell cell) const;
    QRect contentRect(Cell cell) const;
    // The plain tooltip text at a point of the row, or none.
    QString helpAt(const QPoint& point) const;
    // The spinner's share of a turn now.
    double spinnerTurn() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    static std::size_t index(Cell cell) { return static_cast<std::size_t>(cell); }
    int cellWidth(Cell cell) const;
    QSize contentSize(Cell cell) const;
    bool holdsControl(Cell cell) const;
    // The actions' places side by side at the actions cell's trailing end, before mirroring.
    std::vector<QRect> actionRects() const;
    static QSize measure(const Part& part);
    void place();
    void followSpinner();
    QRect visual(const QRect& rect) const;

    std::array<int, 4> widths_;
    ui::UiClock& clock_;
    int inset_;
    std::array<Part, 5> parts_;
    std::array<QSize, 5> partSizes_{};
    std::array<QWidget*, 5> controls_{};
    std::vector<QWidget*> actions_;
    std::array<std::optional<StandIn>, 4> standIns_;
    std::vector<StandIn> actionStandIns_;
    std::function<void()> make_;
    double spinnerShownAt_ = 0;
    ui::UiTimer frames_;
};

} // namespace vornhale::views
